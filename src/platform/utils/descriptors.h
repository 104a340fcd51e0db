// The process's open-file limit and how much of it is in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/runtime/error.h"

namespace utils {

struct OpenFileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// The soft and hard limits on open descriptors (RLIMIT_NOFILE); an
// "unlimited" one is given as UINT64_MAX.
runtime::Result<OpenFileLimit> GetOpenFileLimit();

// Raises the soft limit on open descriptors to the hard one (an
// "unlimited" hard limit to the kernel's ceiling, fs.nr_open): service
// managers mostly give 1,024 where the hard limit is far higher. Returns
// the limits now in force, or why the raise was refused (the limits stay
// as they were). The first raise remembers the soft limit it found
// (OriginalSoftFileLimit).
runtime::Result<OpenFileLimit> RaiseOpenFileLimit();

// The soft limit on open descriptors this process had before
// RaiseOpenFileLimit first raised it; nullopt when it never did. The spawn
// helper starts every child with it, as init systems do: programs that
// close or poll every descriptor up to the limit, or use select(), expect
// the usual limit, not the agent's.
std::optional<uint64_t> OriginalSoftFileLimit();

// Forgets the remembered soft limit, for a test that raised the limit.
void ForgetOriginalSoftFileLimitForTest();

// The descriptors this process has open now (the entries of
// /proc/self/fd, less the one that reads it). Fails with EMFILE
// (sys_errno()) when no descriptor is left to read it with.
runtime::Result<size_t> CountOpenDescriptors();

}  // namespace utils
