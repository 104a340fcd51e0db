#include "platform/utils/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_limit.h"
#include "support/seccomp_child.h"

namespace utils {
namespace {

// The raise remembers the soft limit it found, for the children.
TEST(OpenFileLimit, RaiseTakesTheSoftLimitToTheHardOne) {
  testsupport::SoftFileLimit low(256);
  ASSERT_TRUE(low.ok());
  if (low.saved().rlim_max <= 256) GTEST_SKIP() << "the hard limit is 256 or lower";
  struct Forget {
    ~Forget() { ForgetOriginalSoftFileLimitForTest(); }
  } forget;
  EXPECT_EQ(OriginalSoftFileLimit(), std::nullopt);
  auto before = GetOpenFileLimit();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->soft, 256u);
  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  EXPECT_EQ(raised->soft, raised->hard);
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_EQ(now.rlim_max, low.saved().rlim_max);
  EXPECT_EQ(OriginalSoftFileLimit(), std::optional<uint64_t>(256));
  // Already there: nothing to do, no error, and the limit found first is
  // the one remembered.
  auto again = RaiseOpenFileLimit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->soft, raised->soft);
  EXPECT_EQ(OriginalSoftFileLimit(), std::optional<uint64_t>(256));
}

// The raise refused (a container runtime's filter): an error that says
// so, and the limit as it was. The test runs itself again under a filter
// that refuses setrlimit and prlimit64, with a soft limit below the hard.
constexpr const char* kRefusedVar = "DESCRIPTORS_TEST_RAISE_REFUSED";

TEST(OpenFileLimit, RefusedRaiseIsAnErrorAndLeavesTheLimit) {
  if (std::getenv(kRefusedVar) != nullptr) {
    auto before = GetOpenFileLimit();
    ASSERT_TRUE(before.ok());
    ASSERT_LT(before->soft, before->hard);
    auto raised = RaiseOpenFileLimit();
    ASSERT_FALSE(raised.ok());
    EXPECT_EQ(raised.error().sys_errno(), EPERM);
    EXPECT_NE(raised.error().message().find("raise the open-file limit from 256 to"), std::string::npos)
        << raised.error().message();
    auto after = GetOpenFileLimit();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->soft, 256u);
    // Nothing raised: children get the limit as it is.
    EXPECT_EQ(OriginalSoftFileLimit(), std::nullopt);
    return;
  }
  testsupport::SoftFileLimit low(256);
  ASSERT_TRUE(low.ok());
  if (low.saved().rlim_max <= 256) GTEST_SKIP() << "the hard limit is 256 or lower";
  EXPECT_TRUE(testsupport::ChildTestPassed(testsupport::RunTestWithCallsRefused(
      "OpenFileLimit.RefusedRaiseIsAnErrorAndLeavesTheLimit", testsupport::OpenFileLimitSetting(), EPERM,
      std::string(kRefusedVar) + "=1")));
}

TEST(OpenFileLimit, CountFollowsTheOpenDescriptors) {
  auto base = CountOpenDescriptors();
  ASSERT_TRUE(base.ok()) << base.error().message();
  EXPECT_GE(*base, 3u);
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  auto more = CountOpenDescriptors();
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(*more, *base + 100);

  for (int fd : fds) ::close(fd);
  auto after = CountOpenDescriptors();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *base);
}

}  // namespace
}  // namespace utils
