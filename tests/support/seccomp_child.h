// Runs one test of this binary again in a child under a seccomp filter
// whose given system calls fail with an errno, so a test sees the paths a
// host without those calls takes (an old kernel: ENOSYS; a container
// runtime's filter: EPERM; a call may be refused only for some arguments).
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/test_child.h"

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

// Runs the test `test_name` of this binary with `env_entry` ("NAME=value")
// added to the environment, every call of `refused` whose conditions hold
// failing with `err` on x86-64.
inline ChildRun RunTestWithCallsRefused(const std::string& test_name, const std::vector<RefusedCall>& refused, int err,
                                        const std::string& env_entry) {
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
  return RunTestInChild(test_name, {.env = {env_entry}, .filter = &prog});
}

// Every call in `refused` fails with `err`, whatever its arguments.
inline ChildRun RunTestWithSyscallsRefused(const std::string& test_name, std::initializer_list<long> refused, int err,
                                           const std::string& env_entry) {
  std::vector<RefusedCall> calls;
  for (long nr : refused) calls.push_back(RefusedCall{nr});
  return RunTestWithCallsRefused(test_name, calls, err, env_entry);
}

}  // namespace testsupport
