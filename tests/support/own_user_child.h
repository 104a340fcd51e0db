// Runs one test of this binary again in a child that runs as a user of its
// own (no account needed, no capability), so that the test can limit its
// own tasks with RLIMIT_NPROC: that limit counts every task of the child's
// user on the machine, and root is exempt from it. The child test lowers its
// soft limit itself, once it knows how many threads it has.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct OwnUserRun {
  // False when no child could run as another user here (not root, or the
  // binary out of the user's reach even as a copy).
  bool ran = false;
  // The child was still running at the deadline and was killed.
  bool timed_out = false;
  int status = -1;  // wait status
  std::string output;
};

namespace own_user_detail {

constexpr int kExecFailed = 122;

// Starts `exe` as `uid` with `test_name` and `env_entry`, collects its
// output until it ends or `limit` passes (then kills it), and waits for it.
inline OwnUserRun RunAs(const std::string& exe, uid_t uid, const std::string& test_name, const std::string& env_entry,
                        std::chrono::milliseconds limit) {
  OwnUserRun r;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(env_entry);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = exe;
  std::string filter = "--gtest_filter=" + test_name;
  char* argv[] = {self.data(), filter.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls between fork and exec: the test process has threads.
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(kExecFailed);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(kExecFailed);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the deadline is checked above
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child, and anything it started, closed the pipe
    r.output.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  r.ran = !(WIFEXITED(r.status) && WEXITSTATUS(r.status) == kExecFailed);
  return r;
}

}  // namespace own_user_detail

// Runs the test `test_name` of this binary with `env_entry` ("NAME=value")
// added to the environment, as a user no other process has, for at most
// `limit`.
inline OwnUserRun RunTestAsOwnUser(const std::string& test_name, const std::string& env_entry,
                                   std::chrono::milliseconds limit) {
  if (::geteuid() != 0) return {};
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  const uid_t uid = 2000000000u + static_cast<uid_t>(::getpid() % 1000000);
  OwnUserRun r = own_user_detail::RunAs(exe, uid, test_name, env_entry, limit);
  if (r.ran) return r;
  // The binary lies out of that user's reach: a copy of it in a directory
  // that user can read.
  char dir[] = "/tmp/own-user-child-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return r;
  std::string copy = std::string(dir) + "/test";
  std::filesystem::copy_file(exe, copy, ec);
  if (!ec && ::chmod(dir, 0755) == 0 && ::chmod(copy.c_str(), 0755) == 0) {
    r = own_user_detail::RunAs(copy, uid, test_name, env_entry, limit);
  }
  std::filesystem::remove_all(dir, ec);
  return r;
}

}  // namespace testsupport
