#include "lifecycle/install/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/logging/log.h"
#include "platform/utils/file.h"

namespace install {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

runtime::Error Injected(const ReplaceOptions& opts, ReplaceStep step) {
  if (opts.fail_at_for_test) return opts.fail_at_for_test(step);
  return {};
}

runtime::Error CopyInto(int in, int out) {
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::ErrnoError("read", errno);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return runtime::ErrnoError("write", errno);
      }
      off += w;
    }
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// rename(2), with nothing to do when the source is missing.
runtime::Error Move(const std::string& from, const std::string& to) {
  if (!Exists(from)) return {};
  if (::rename(from.c_str(), to.c_str()) != 0) return runtime::ErrnoError("rename " + from + " " + to, errno);
  return {};
}

void SyncDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
}

}  // namespace

runtime::Error MoveExecutableToBackup(const std::string& path, std::string* moved_to) {
  if (moved_to) moved_to->clear();
  if (!Exists(path)) return {};
  std::string old = path + ".old";
  auto err = Move(path, old);
  if (!err) {
    if (moved_to) *moved_to = old;
    return {};
  }
  if (!Exists(old)) return err;
  std::string old1 = path + ".1.old";
  if (auto e2 = Move(path, old1)) return e2;
  if (moved_to) *moved_to = old1;
  return {};
}

runtime::Error ReplaceExecutable(const std::string& source, const std::string& target, const ReplaceOptions& opts) {
  if (source == target) {
    if (auto err = Injected(opts, ReplaceStep::kChmod)) return err;
    if (::chmod(target.c_str(), 0755) != 0) return runtime::ErrnoError("chmod " + target, errno);
    return {};
  }
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return runtime::ErrnoError("open " + source, errno);

  std::string tmp = target + ".new-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  if (auto err = Injected(opts, ReplaceStep::kCreateTemp)) return err;
  Fd out(::mkostemp(name.data(), O_CLOEXEC));
  if (out.get() < 0) return runtime::ErrnoError("create temporary file beside " + target, errno);
  tmp.assign(name.data());

  auto fail = [&](runtime::Error err) {
    out.Close();
    ::unlink(tmp.c_str());
    return err;
  };
  if (auto err = Injected(opts, ReplaceStep::kCopy)) return fail(err);
  if (auto err = CopyInto(in.get(), out.get())) return fail(runtime::Error::Wrap(err, "copy " + source));
  if (auto err = Injected(opts, ReplaceStep::kChmod)) return fail(err);
  if (::fchmod(out.get(), 0755) != 0) return fail(runtime::ErrnoError("chmod " + tmp, errno));
  if (auto err = Injected(opts, ReplaceStep::kSync)) return fail(err);
  if (::fsync(out.get()) != 0) return fail(runtime::ErrnoError("sync " + tmp, errno));
  if (out.Close() != 0) return fail(runtime::ErrnoError("close " + tmp, errno));

  // The previous executable is kept beside it (removed at the next start);
  // when it cannot be moved the rename below still replaces it whole.
  std::string backup;
  auto berr = Injected(opts, ReplaceStep::kBackup);
  if (!berr) berr = MoveExecutableToBackup(target, &backup);
  if (berr) logging::Error().Err(berr).Str("executable", target).Msg("Impossible to move executable");

  auto rerr = Injected(opts, ReplaceStep::kRename);
  if (!rerr && ::rename(tmp.c_str(), target.c_str()) != 0) {
    rerr = runtime::ErrnoError("rename " + tmp + " " + target, errno);
  }
  if (rerr) {
    ::unlink(tmp.c_str());
    if (!backup.empty() && !Exists(target) && ::rename(backup.c_str(), target.c_str()) != 0) {
      return runtime::Error::Wrap(rerr, "the previous executable could not be put back from " + backup);
    }
    return rerr;
  }
  SyncDir(utils::DirName(target));
  return {};
}

bool MoveExecutable(const std::string& source, const std::string& target) {
  if (source == target) {
    logging::Info().Str("target", target).Msg("Executable is already in the installation directory");
  } else {
    logging::Info().Str("target", target).Str("source", source).Msg("Moving executable to the installation directory");
  }
  if (auto err = ReplaceExecutable(source, target)) {
    if (source == target) {
      logging::Error().Err(err).Msg("Impossible set file as executable");
    } else {
      logging::Error().Err(err).Msg("Impossible to copy the executable");
    }
    return false;
  }
  return true;
}

}  // namespace install
