#include "lifecycle/install/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "kit/runtime/fd.h"
#include "platform/logging/log.h"
#include "platform/utils/file.h"

namespace install {

namespace {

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

void SyncDir(const std::string& dir) {
  runtime::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is done; a directory that cannot sync loses nothing more.
  if (d.Get() >= 0) (void)::fsync(d.Get());
}

// Errors of link(2) that say the file system does not do hard links here.
bool LinksRefused(int e) { return e == EPERM || e == EXDEV || e == EOPNOTSUPP || e == EMLINK || e == ENOSYS; }

// `backup` becomes a second name of `path`'s bytes. An older file there is
// replaced; a directory is not.
runtime::Error MakeBackup(const std::string& path, const std::string& backup, const ReplaceOptions& opts) {
  struct stat st;
  if (::lstat(backup.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return runtime::ErrnoError("link " + path + " " + backup, EISDIR);
    if (::unlink(backup.c_str()) != 0) return runtime::ErrnoError("remove " + backup, errno);
  }
  int link_errno = opts.refuse_hard_link_for_test ? EPERM : 0;
  if (link_errno == 0) {
    if (::link(path.c_str(), backup.c_str()) == 0) return {};
    link_errno = errno;
  }
  if (!LinksRefused(link_errno)) return runtime::ErrnoError("link " + path + " " + backup, link_errno);
  // A copy instead; it is only a backup, so a crash that cuts it short
  // costs nothing the next start does not remove.
  runtime::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return runtime::ErrnoError("open " + path, errno);
  runtime::Fd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (out.Get() < 0) return runtime::ErrnoError("create " + backup, errno);
  runtime::Error err = CopyInto(in.Get(), out.Get());
  if (!err && out.Close() != 0) err = runtime::ErrnoError("close " + backup, errno);
  if (err) {
    out.Close();
    ::unlink(backup.c_str());
    return runtime::Error::Wrap(err, "copy " + path + " to " + backup);
  }
  return {};
}

}  // namespace

runtime::Error LinkExecutableToBackup(const std::string& path, std::string* made, const ReplaceOptions& opts) {
  if (made) made->clear();
  if (!Exists(path)) return {};
  const std::string old = path + ".old";
  auto err = MakeBackup(path, old, opts);
  if (!err) {
    if (made) *made = old;
    return {};
  }
  if (!Exists(old)) return err;
  const std::string old1 = path + ".1.old";
  if (auto e2 = MakeBackup(path, old1, opts)) return e2;
  if (made) *made = old1;
  return {};
}

runtime::Error ReplaceExecutable(const std::string& source, const std::string& target, const ReplaceOptions& opts) {
  if (source == target) {
    if (auto err = Injected(opts, ReplaceStep::kChmod)) return err;
    if (::chmod(target.c_str(), 0755) != 0) return runtime::ErrnoError("chmod " + target, errno);
    return {};
  }
  runtime::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return runtime::ErrnoError("open " + source, errno);

  std::string tmp = target + kTempInfix + "XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  if (auto err = Injected(opts, ReplaceStep::kCreateTemp)) return err;
  runtime::Fd out(::mkostemp(name.data(), O_CLOEXEC));
  if (out.Get() < 0) return runtime::ErrnoError("create temporary file beside " + target, errno);
  tmp.assign(name.data());

  std::string backup;
  auto fail = [&](runtime::Error err) {
    out.Close();
    ::unlink(tmp.c_str());
    // The backup is only another name of what is still at the target.
    if (!backup.empty()) ::unlink(backup.c_str());
    return err;
  };
  if (auto err = Injected(opts, ReplaceStep::kCopy)) return fail(err);
  if (auto err = CopyInto(in.Get(), out.Get())) return fail(runtime::Error::Wrap(err, "copy " + source));
  if (auto err = Injected(opts, ReplaceStep::kChmod)) return fail(err);
  if (::fchmod(out.Get(), 0755) != 0) return fail(runtime::ErrnoError("chmod " + tmp, errno));
  if (auto err = Injected(opts, ReplaceStep::kSync)) return fail(err);
  if (::fsync(out.Get()) != 0) return fail(runtime::ErrnoError("sync " + tmp, errno));
  if (out.Close() != 0) return fail(runtime::ErrnoError("close " + tmp, errno));

  // The previous executable is kept beside it (removed at the next start)
  // without ever leaving its path; when no backup can be made the rename
  // below still replaces it whole.
  auto berr = Injected(opts, ReplaceStep::kBackup);
  if (!berr) berr = LinkExecutableToBackup(target, &backup, opts);
  if (berr) logging::Error().Err(berr).Str("executable", target).Msg("Impossible to move executable");

  if (auto err = Injected(opts, ReplaceStep::kRename)) return fail(err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(runtime::ErrnoError("rename " + tmp + " " + target, errno));
  }
  if (auto err = Injected(opts, ReplaceStep::kSyncDir)) return err;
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
