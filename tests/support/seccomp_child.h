// Runs one test of this binary again in a child: under a seccomp filter
// whose given system calls fail with an errno, so a test sees the paths a
// host without those calls takes (an old kernel: ENOSYS; a container
// runtime's filter: EPERM), or plain, for a test that changes what only a
// process of its own may (its user, its limits).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// Runs the test `test_name` of this binary again in a child with
// `env_entry` ("NAME=value") added to the environment, and under `filter`
// when one is given. Returns the child's wait status (-1 when it could not
// start) and appends its output to `output`.
inline int RunTestInChild(const std::string& test_name, const std::string& env_entry, std::string& output,
                          const sock_fprog* filter = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(env_entry);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string gtest_filter = "--gtest_filter=" + test_name;
  char* argv[] = {self.data(), gtest_filter.data(), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (filter != nullptr) {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(120);
      if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, filter) != 0) ::_exit(121);
    }
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(122);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs the test `test_name` of this binary with `env_entry` ("NAME=value")
// added to the environment, every call in `refused` failing with `err` on
// x86-64. Returns the child's wait status (-1 when it could not start) and
// appends its output to `output`.
inline int RunTestWithSyscallsRefused(const std::string& test_name, std::initializer_list<long> refused, int err,
                                      const std::string& env_entry, std::string& output) {
  // Each refused call jumps over the ones after it and the "allow" to the
  // errno return.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  unsigned char skip = static_cast<unsigned char>(refused.size());
  for (long nr : refused) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), skip, 0));
    --skip;
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned short>(err)));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return RunTestInChild(test_name, env_entry, output, &prog);
}

}  // namespace testsupport
