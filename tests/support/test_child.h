// Runs one test of this binary again in a child process, with this
// process's environment and a few entries more, for what a test cannot do
// to the process that runs every other test:
//   - under a seccomp filter, to see the paths a host without some system
//     calls takes (see seccomp_child.h);
//   - as a user of its own (no account needed, no capability), so that the
//     test can limit its own tasks with RLIMIT_NPROC: that limit counts
//     every task of the child's user on the machine, and root is exempt
//     from it. The child test lowers its soft limit itself, once it knows
//     how many threads it has;
//   - within a time bound, past which the child is killed.
//
//   TEST(Suite, Check) {
//     if (std::getenv("SUITE_CHILD") != nullptr) return CheckInTheChild();
//     auto run = testsupport::RunTestInChild("Suite.Check", {.env = {"SUITE_CHILD=1"}});
//     ASSERT_TRUE(testsupport::ChildTestPassed(run));
//   }
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {

// What a child does between fork and exec, in this order.
struct ChildSetup {
  std::optional<uid_t> user;           // runs as this user and group, with no supplementary groups
  std::optional<rlim_t> nproc;         // with `user`: RLIMIT_NPROC's soft limit, set before the change of user
  const sock_fprog* filter = nullptr;  // a seccomp filter, installed last
};

// The exit status of a child whose set-up or exec failed.
inline constexpr int kChildNotStarted = 122;

// Starts `exe` with the one argument `gtest_filter` ("--gtest_filter=..."),
// this process's environment and `env` ("NAME=value" entries), its
// standard output and error on `out`, set up as `setup` says. Its PID, or
// -1 when it could not start.
inline pid_t StartTestChild(const std::string& exe, const std::string& gtest_filter,
                            const std::vector<std::string>& env, int out, const ChildSetup& setup = {}) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = exe;
  std::string filter = gtest_filter;
  char* argv[] = {self.data(), filter.data(), nullptr};
  // Only the soft limit: raising the hard one needs a capability that root
  // may lack in a container.
  rlimit lim{};
  if (setup.user && setup.nproc) {
    ::getrlimit(RLIMIT_NPROC, &lim);
    lim.rlim_cur = std::min(*setup.nproc, lim.rlim_max);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls between fork and exec: the test process has threads.
    if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(kChildNotStarted);
    if (setup.user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*setup.user) != 0) ::_exit(kChildNotStarted);
      if (setup.nproc && ::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(kChildNotStarted);
      if (::setuid(*setup.user) != 0) ::_exit(kChildNotStarted);
    }
    if (setup.filter != nullptr) {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(kChildNotStarted);
      if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, setup.filter) != 0) ::_exit(kChildNotStarted);
    }
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(kChildNotStarted);
  }
  return pid;
}

// A user no other process on the machine has: this process's own.
inline uid_t OwnUser() { return 2000000000u + static_cast<uid_t>(::getpid() % 1000000); }

// The path of this binary.
inline std::string SelfExe() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return ec ? "" : exe;
}

// This binary, or where `user` cannot run it, a copy of it in `dir` (a
// directory that user can read); "" when neither runs as that user.
inline std::string ExeRunnableBy(uid_t user, const std::string& dir) {
  auto runs = [user](const std::string& exe) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return false;
    pid_t pid = StartTestChild(exe, "--gtest_filter=-*", {}, null, {.user = user});
    ::close(null);
    int status = 0;
    if (pid < 0) return false;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  std::string exe = SelfExe();
  if (exe.empty() || runs(exe)) return exe;
  std::error_code ec;
  std::string copy = dir + "/" + std::filesystem::path(exe).filename().string();
  std::filesystem::copy_file(exe, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(copy.c_str(), 0755) != 0 || !runs(copy)) return "";
  return copy;
}

struct ChildOptions {
  std::vector<std::string> env;        // "NAME=value" entries added to the environment
  const sock_fprog* filter = nullptr;  // a seccomp filter the child runs under
  // As OwnUser() (needs root; this binary or a copy of it that user can
  // run).
  bool own_user = false;
  std::chrono::milliseconds limit{0};  // killed past it; 0: no bound
};

struct ChildRun {
  bool ran = false;        // false: the child could not start (as that user, under that filter)
  bool timed_out = false;  // it was still running at its bound and was killed
  int status = -1;         // wait status
  std::string output;      // standard output and error
};

// Runs the test `test_name` of this binary in a child as `options` say,
// and collects its output until it ends.
inline ChildRun RunTestInChild(const std::string& test_name, const ChildOptions& options) {
  ChildRun r;
  std::string exe = SelfExe();
  std::optional<std::filesystem::path> copy_dir;
  ChildSetup setup{.filter = options.filter};
  if (options.own_user) {
    if (::geteuid() != 0) return r;
    char dir[] = "/tmp/own-user-child-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return r;
    copy_dir = dir;
    ::chmod(dir, 0755);
    exe = ExeRunnableBy(OwnUser(), dir);
    setup.user = OwnUser();
  }
  int out[2];
  pid_t pid = -1;
  if (!exe.empty() && ::pipe2(out, O_CLOEXEC) == 0) {
    pid = StartTestChild(exe, "--gtest_filter=" + test_name, options.env, out[1], setup);
    ::close(out[1]);
    if (pid < 0) ::close(out[0]);
  }
  if (pid >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    for (;;) {
      int wait_ms = -1;
      if (options.limit.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          r.timed_out = true;
          ::kill(pid, SIGKILL);
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd p{out[0], POLLIN, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;  // interrupted, or the deadline, checked above
      char buf[4096];
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // the child, and anything it started, closed the pipe
      r.output.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    r.ran = !(WIFEXITED(r.status) && WEXITSTATUS(r.status) == kChildNotStarted);
  }
  if (copy_dir) {
    std::error_code ec;
    std::filesystem::remove_all(*copy_dir, ec);
  }
  return r;
}

struct ForkedRun {
  int status = -1;     // wait status; -1: fork failed
  std::string output;  // what the function returned
};

// Runs `fn` in a forked child of this process, without exec, and returns
// the text it returned: for a step a test must not take in its own
// process (a mount namespace of its own, another user). The child leaves
// with _exit once `fn` returns; `fn` may _exit with a status of its own.
inline ForkedRun RunForked(const std::function<std::string()>& fn) {
  ForkedRun r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  if (pid == 0) {
    ::close(out[0]);
    const std::string text = fn();
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// Whether the child ran the one test and it passed; else how it ended,
// with its output.
inline ::testing::AssertionResult ChildTestPassed(const ChildRun& r) {
  if (!r.ran) return ::testing::AssertionFailure() << "the child did not start (wait status " << r.status << ")";
  if (r.timed_out) return ::testing::AssertionFailure() << "the child was still running at its bound:\n" << r.output;
  if (!WIFEXITED(r.status)) return ::testing::AssertionFailure() << "wait status " << r.status << "\n" << r.output;
  if (WEXITSTATUS(r.status) != 0) {
    return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(r.status) << "\n" << r.output;
  }
  if (r.output.find("[  PASSED  ] 1 test") == std::string::npos) {
    return ::testing::AssertionFailure() << "no test passed in the child\n" << r.output;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
