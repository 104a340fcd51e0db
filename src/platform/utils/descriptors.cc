#include "platform/utils/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kit/runtime/fd.h"
#include "kit/text/number.h"
#include "platform/utils/file.h"

namespace utils {

namespace {

uint64_t FromRlim(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }

// The soft limit found by the first raise. A limit that was raised was
// never unlimited, so "unlimited" marks none.
constexpr uint64_t kNoOriginal = UINT64_MAX;
std::atomic<uint64_t> original_soft{kNoOriginal};

}  // namespace

runtime::Result<OpenFileLimit> GetOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return runtime::ErrnoError("getrlimit RLIMIT_NOFILE", errno);
  return OpenFileLimit{FromRlim(lim.rlim_cur), FromRlim(lim.rlim_max)};
}

runtime::Result<OpenFileLimit> RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return runtime::ErrnoError("getrlimit RLIMIT_NOFILE", errno);
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses more than its ceiling for this limit.
    auto text = ReadSmallFile("/proc/sys/fs/nr_open", 64);
    if (!text.ok()) return runtime::Error::Wrap(text.error(), "read the kernel's open-file ceiling");
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    uint64_t ceiling = 0;
    if (text::ParseUnsigned(t, 10, UINT64_MAX, ceiling) != text::NumberStatus::kOk || ceiling == 0) {
      return runtime::Error::New("read the kernel's open-file ceiling: not a number: " + std::string(t));
    }
    target = static_cast<rlim_t>(ceiling);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    struct rlimit raised = lim;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return runtime::ErrnoError(
          "raise the open-file limit from " + std::to_string(lim.rlim_cur) + " to " + std::to_string(target), errno);
    }
    // A later raise finds the raised limit: the first one's stays.
    uint64_t none = kNoOriginal;
    original_soft.compare_exchange_strong(none, static_cast<uint64_t>(lim.rlim_cur));
    lim = raised;
  }
  return OpenFileLimit{FromRlim(lim.rlim_cur), FromRlim(lim.rlim_max)};
}

std::optional<uint64_t> OriginalSoftFileLimit() {
  const uint64_t v = original_soft.load();
  if (v == kNoOriginal) return std::nullopt;
  return v;
}

void ForgetOriginalSoftFileLimitForTest() { original_soft.store(kNoOriginal); }

runtime::Result<size_t> CountOpenDescriptors() {
  runtime::Fd dir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return runtime::ErrnoError("open /proc/self/fd", errno);
  // getdents64 straight into one buffer: no allocation per entry.
  alignas(8) char buf[16384];
  size_t n = 0;
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir.Get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return runtime::ErrnoError("read /proc/self/fd", errno);
    }
    if (got == 0) break;
    for (long off = 0; off < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      if (d->d_name[0] != '.') ++n;
      off += d->d_reclen;
    }
  }
  // Less the directory's own descriptor.
  return n > 0 ? n - 1 : 0;
}

}  // namespace utils
