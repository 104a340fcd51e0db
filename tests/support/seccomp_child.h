// Runs one test of this binary again in a child: under a seccomp filter
// whose given system calls fail with an errno, so a test sees the paths a
// host without those calls takes (an old kernel: ENOSYS; a container
// runtime's filter: EPERM; a call may be refused only for some arguments),
// or plain, for a test that changes what only a process of its own may (its
// user, its limits).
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

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// A condition on one argument of a system call: equal to `value`, or
// (with `nonzero`) anything but 0.
struct ArgIs {
  int index;
  uint64_t value = 0;
  bool nonzero = false;
};
// A system call refused when all of its conditions hold (none: always).
struct RefusedCall {
  long nr;
  std::vector<ArgIs> when = {};
};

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
// added to the environment, every call of `refused` whose conditions hold
// failing with `err` on x86-64. Returns the child's wait status (-1 when
// it could not start) and appends its output to `output`.
inline int RunTestWithCallsRefused(const std::string& test_name, const std::vector<RefusedCall>& refused, int err,
                                   const std::string& env_entry, std::string& output) {
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // One block per refused call: its number and conditions, each failed
  // test jumping to the next block, then the errno return.
  for (const auto& call : refused) {
    std::vector<size_t> to_next;  // jumps whose false branch leaves the block
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    to_next.push_back(code.size());
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.nr), 0, 0));
    for (const auto& c : call.when) {
      // Little-endian: the low word first.
      const unsigned lo = static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * c.index);
      if (c.nonzero) {
        // A low word that is not 0 passes at once (over the high word's test).
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, lo));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, lo + 4));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
        // Both words 0: leave the block (the true branch, patched below).
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
        to_next.push_back(code.size() - 1);
      } else {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, lo));
        to_next.push_back(code.size());
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(c.value & 0xffffffffu), 0, 0));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, lo + 4));
        to_next.push_back(code.size());
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(c.value >> 32), 0, 0));
      }
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned short>(err)));
    const size_t next = code.size();
    for (size_t i : to_next) {
      const auto off = static_cast<unsigned char>(next - (i + 1));
      if (code[i].code == (BPF_JMP | BPF_JA)) {
        code[i].k = off;
      } else {
        code[i].jf = off;
      }
    }
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return RunTestInChild(test_name, env_entry, output, &prog);
}

// Every call in `refused` fails with `err`, whatever its arguments.
inline int RunTestWithSyscallsRefused(const std::string& test_name, std::initializer_list<long> refused, int err,
                                      const std::string& env_entry, std::string& output) {
  std::vector<RefusedCall> calls;
  for (long nr : refused) calls.push_back(RefusedCall{nr});
  return RunTestWithCallsRefused(test_name, calls, err, env_entry, output);
}

}  // namespace testsupport
