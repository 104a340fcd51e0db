#include "auditlock/audit_lock.h"

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace auditlock {
namespace {

// A test that cannot get the lock fails within its bound, naming the holder
// that the lock file records, instead of waiting for ctest's time-out.
TEST(AuditLockTest, BoundedWaitNamesTheHolder) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/audit.lock";
  int holder = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const std::string who = "pid 4242: ctest --label kernel_audit";
  ASSERT_EQ(::pwrite(holder, who.data(), who.size(), 0), static_cast<ssize_t>(who.size()));

  AuditLock::Options opt;
  opt.lock_wait = std::chrono::seconds(1);
  opt.lock_path = path;
  AuditLock lock(opt);
  EXPECT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), "the kernel audit lock " + path + " is still held after 1 s by " + who);
  ::close(holder);
}

}  // namespace
}  // namespace auditlock
