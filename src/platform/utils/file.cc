#include "platform/utils/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace utils {

namespace {

// Reads `fd` to its end or to `max_bytes`, whichever comes first, and
// closes it.
runtime::Result<std::string> ReadAndClose(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[8192];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return runtime::ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

runtime::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return runtime::Error();
    return runtime::ErrnoError("mkdir " + dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return runtime::Error();
    return runtime::ErrnoError("mkdir " + dir, e);
  }
  return runtime::Error();
}

runtime::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::ErrnoError("open " + path, errno);
  return ReadAndClose(fd, path, std::numeric_limits<size_t>::max());
}

runtime::Result<runtime::Fd> OpenRegularFile(const std::string& path) {
  runtime::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return runtime::ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return runtime::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return runtime::Error::New("open " + path + ": not a regular file");
  return fd;
}

runtime::Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenRegularFile(path);
  if (!fd.ok()) return fd.error();
  return ReadAndClose(fd->Release(), path, max_bytes);
}

runtime::Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts,
                               AtomicWriteStep* failed_step) {
  AtomicWriteStep step_unused;
  AtomicWriteStep& step = failed_step ? *failed_step : step_unused;
  step = AtomicWriteStep::kWrite;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    if (opts.temp_path.empty()) {
      tmp = path + ".tmp-XXXXXX";
      fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    } else {
      tmp = opts.temp_path;
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opts.no_replace ? O_EXCL : O_TRUNC);
      fd = ::open(tmp.c_str(), flags, opts.mode);
    }
    if (fd >= 0) break;
    const int e = errno;
    if (e != ENOENT || attempt > 0 || !opts.remake_dir || !opts.remake_dir()) {
      // Nothing of ours to remove: an existing temporary file is another writer's.
      return runtime::ErrnoError("open " + path, e);
    }
  }
  auto fail = [&](const char* what, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return runtime::ErrnoError(std::string(what) + " " + path, e);
  };
  if (::fchmod(fd, opts.mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename makes the file visible.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return runtime::ErrnoError("close " + path, e);
  }
  const int rc = opts.no_replace ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
                                 : ::rename(tmp.c_str(), path.c_str());
  if (rc != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    step = AtomicWriteStep::kRename;
    return runtime::ErrnoError("rename " + path, e);
  }
  // Make the rename itself durable.
  int dfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The file is renamed already; a directory that cannot sync loses nothing more.
    (void)::fsync(dfd);
    ::close(dfd);
  }
  step = AtomicWriteStep::kNone;
  return runtime::Error();
}

}  // namespace utils
