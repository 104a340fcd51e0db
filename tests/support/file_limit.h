// The open-file limit in tests: a soft limit set for a test and put back
// after it, and the system calls that set it, for a child test whose
// raise is refused (see seccomp_child.h).
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>

#include <vector>

#include "support/seccomp_child.h"

namespace testsupport {

// Sets this process's soft open-file limit and puts it back after.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit l = saved_;
    l.rlim_cur = soft;
    ok_ = soft <= saved_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftFileLimit(const SoftFileLimit&) = delete;
  SoftFileLimit& operator=(const SoftFileLimit&) = delete;
  // Whether the limit was set.
  bool ok() const { return ok_; }
  // The limits as they were.
  const struct rlimit& saved() const { return saved_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// Setting RLIMIT_NOFILE, by either call; reading it, and every other limit
// (the sanitizers set their own), stay allowed.
inline std::vector<RefusedCall> OpenFileLimitSetting() {
  return {{SYS_setrlimit, {{0, RLIMIT_NOFILE}}}, {SYS_prlimit64, {{1, RLIMIT_NOFILE}, {.index = 2, .nonzero = true}}}};
}

}  // namespace testsupport
