#include "platform/utils/hash/hash.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "kit/json/value.h"
#include "kit/runtime/fd.h"
#include "kit/text/hex.h"
#include "platform/logging/log.h"

namespace utils {

namespace {

// Large enough that the read calls cost little next to the digests; fixed,
// so memory use does not depend on the file.
constexpr size_t kReadBufferSize = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The three digests fed side by side.
class TripleDigest {
 public:
  TripleDigest() {
    const EVP_MD* mds[3] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
    for (int i = 0; i < 3; ++i) {
      ctx_[i].reset(EVP_MD_CTX_new());
      if (!ctx_[i] || EVP_DigestInit_ex(ctx_[i].get(), mds[i], nullptr) != 1) {
        throw std::runtime_error("digest initialisation failed");
      }
    }
  }
  void Update(const void* data, size_t len) {
    for (auto& c : ctx_) EVP_DigestUpdate(c.get(), data, len);
  }
  Hashes Final() {
    Hashes h;
    std::string* out[3] = {&h.MD5, &h.SHA1, &h.SHA256};
    for (int i = 0; i < 3; ++i) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx_[i].get(), md, &len);
      *out[i] = Hex(md, len);
    }
    return h;
  }

 private:
  static std::string Hex(const unsigned char* p, unsigned len) { return text::HexEncode(p, len); }
  MdCtx ctx_[3];
};

// Whether reading the open file could take data that other readers of the
// host would get, decided on the descriptor before any read. procfs: the
// kernel log of /proc/kmsg, which a read removes (klogd or rsyslog would
// never see it). Its inode number is the same in every procfs instance, so
// it is known through any path, link, bind mount or other procfs mount
// (/proc/<pid>/root/proc/kmsg); the name is the fallback where /proc/kmsg
// cannot be looked at. tracefs and debugfs: all of them; their trace_pipe
// and trace_pipe_raw files (instances and per_cpu too) consume the trace
// ring buffer, and debugfs holds drivers' files, some cleared as read.
runtime::Result<bool> ReadConsumes(int fd, const struct stat& st, const std::string& path) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return runtime::ErrnoError("statfs " + path, errno);
  if (fs.f_type == TRACEFS_MAGIC || fs.f_type == DEBUGFS_MAGIC) return true;
  if (fs.f_type != PROC_SUPER_MAGIC) return false;
  struct stat kmsg {};
  if (::stat("/proc/kmsg", &kmsg) == 0) return st.st_ino == kmsg.st_ino;
  const auto slash = path.find_last_of('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1) == "kmsg";
}

}  // namespace

void to_json(json::Value& j, const Hashes& h) {
  j = json::Value{{"MD5", h.MD5}, {"SHA1", h.SHA1}, {"SHA256", h.SHA256}};
}

void from_json(const json::Value& j, Hashes& h) {
  h.MD5 = j.value("MD5", std::string());
  h.SHA1 = j.value("SHA1", std::string());
  h.SHA256 = j.value("SHA256", std::string());
}

const runtime::Error& ErrPathIsDirectory() {
  static const runtime::Error e = runtime::Error::New("path is a directory");
  return e;
}

const runtime::Error& ErrNotRegularFile() {
  static const runtime::Error e = runtime::Error::New("path is not a regular file");
  return e;
}

const runtime::Error& ErrConsumingRead() {
  static const runtime::Error e =
      runtime::Error::New("reading the file could take data from other readers of the host");
  return e;
}

const runtime::Error& ErrCacheEntryNotFound() {
  static const runtime::Error e = runtime::Error::New("entry not found");
  return e;
}

Hashes HashBytes(std::string_view data) {
  TripleDigest d;
  d.Update(data.data(), data.size());
  return d.Final();
}

const runtime::Error& ErrFileTooLarge() {
  static const runtime::Error e = runtime::Error::New("file too large");
  return e;
}

runtime::Result<Hashes> CalculateFileHashes(const std::string& path, const ExcludedPaths& excluded, uint64_t max_size,
                                            struct stat* opened) {
  if (IsPathExcluded(path, excluded)) return Hashes{};

  // Non-blocking, so that opening a FIFO with no writer cannot hang; the
  // type is checked on the open descriptor, so a swapped path cannot slip
  // a device past the check.
  runtime::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) {
    auto err = runtime::ErrnoError("open " + path, errno);
    logging::Debug().Err(err).Msg("Impossible to read file");
    return err;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    auto err = runtime::ErrnoError("stat " + path, errno);
    logging::Error().Err(err).Msg("Impossible to stat file");
    return err;
  }
  if (opened != nullptr) *opened = st;
  if (S_ISDIR(st.st_mode)) return ErrPathIsDirectory();
  if (!S_ISREG(st.st_mode)) return ErrNotRegularFile();
  auto consumes = ReadConsumes(fd.Get(), st, path);
  if (!consumes.ok()) {
    logging::Error().Err(consumes.error()).Msg("Impossible to stat file");
    return consumes.error();
  }
  if (*consumes) return runtime::Error::Wrap(ErrConsumingRead(), path);
  if (static_cast<uint64_t>(st.st_size) > max_size) return ErrFileTooLarge();

#ifdef POSIX_FADV_SEQUENTIAL
  // Only a read-ahead hint: the hash is the same without it.
  (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  TripleDigest digest;
  auto buf = std::make_unique<unsigned char[]>(kReadBufferSize);
  // A file that grows while it is read is digested as it was when opened.
  // A size of 0 is also what procfs reports for files whose content is
  // made as they are read: such a file is read to its end, and the limit
  // applies to the bytes read. It is read by whole buffers, never by the
  // bytes left under the limit: some such files take only reads of a
  // multiple of a record (/proc/<pid>/pagemap, 8 bytes), and what comes past
  // the limit tells a file too large.
  const auto size = static_cast<uint64_t>(st.st_size);
  const bool to_end = size == 0;
  const uint64_t limit = to_end ? max_size : size;
  uint64_t total = 0;
  while (to_end || total < limit) {
    const uint64_t left = limit - total;
    size_t want = kReadBufferSize;
    if (!to_end && left < kReadBufferSize) want = static_cast<size_t>(left);
    ssize_t n = ::read(fd.Get(), buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = runtime::ErrnoError("read " + path, errno);
      logging::Error().Err(err).Msg("Impossible to compute hashes");
      return err;
    }
    if (n == 0) break;  // end of file, or shrank while reading
    total += static_cast<uint64_t>(n);
    if (total > limit) return ErrFileTooLarge();
    digest.Update(buf.get(), static_cast<size_t>(n));
  }
  return digest.Final();
}

runtime::Result<std::string> HashesSerialize(const Hashes& h) {
  json::Value j = h;
  std::vector<uint8_t> bytes = json::Value::to_cbor(j);
  return std::string(bytes.begin(), bytes.end());
}

runtime::Result<Hashes> HashesDeserialize(std::string_view data) {
  json::Value j = json::Value::from_cbor(data.begin(), data.end(), true, false);
  if (j.is_discarded() || !j.is_object()) {
    return runtime::Error::New("invalid serialised hashes");
  }
  Hashes h;
  for (auto [key, field] : {std::pair{"MD5", &h.MD5}, {"SHA1", &h.SHA1}, {"SHA256", &h.SHA256}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return runtime::Error::New(std::string("invalid serialised hashes: field ") + key);
    *field = it->get<std::string>();
  }
  return h;
}

runtime::Result<Hashes> ComputeHashWithCache(DigestCache& cache, const std::string& path, const ExcludedPaths& excluded,
                                             uint64_t max_size) {
  auto cached = cache.Get(path);
  if (cached.ok()) return HashesDeserialize(*cached);
  if (!cached.error().Is(ErrCacheEntryNotFound())) {
    logging::Error().Err(cached.error()).Msg("Error checking file cache");
    return cached.error();
  }
  auto hashes = CalculateFileHashes(path, excluded, max_size, nullptr);
  if (!hashes.ok()) {
    logging::Debug().Err(hashes.error()).Str("Path", path).Msg("Error computing hashes");
    return hashes.error();
  }
  auto bytes = HashesSerialize(*hashes);
  if (bytes.ok()) (void)cache.Set(path, std::move(*bytes));  // a failed store only costs a later re-read
  return hashes;
}

bool IsPathExcluded(const std::string& path, const ExcludedPaths& excluded) {
  for (const auto& entry : excluded) {
    if (entry == path) return true;
    auto m = GlobMatch(entry, path);
    if (!m.ok()) {
      logging::Debug().Err(m.error()).Str("pattern", entry).Msg("Invalid glob pattern in HashesExcludedPaths");
      continue;
    }
    if (*m) return true;
  }
  return false;
}

std::string ModeString(unsigned mode) {
  std::string s(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR:
      s[0] = 'd';
      break;
    case S_IFLNK:
      s[0] = 'l';
      break;
    case S_IFIFO:
      s[0] = 'p';
      break;
    case S_IFSOCK:
      s[0] = 's';
      break;
    case S_IFCHR:
      s[0] = 'c';
      break;
    case S_IFBLK:
      s[0] = 'b';
      break;
    case S_IFREG:
      break;
    default:
      s[0] = '?';
      break;
  }
  static const char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (1u << (8 - i))) s[1 + i] = kLetters[i];
  }
  return s;
}

namespace {

std::string BaseName(const std::string& p) {
  auto end = p.find_last_not_of('/');
  if (end == std::string::npos) return p.empty() ? "." : "/";
  auto start = p.find_last_of('/', end);
  return p.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

runtime::Error CopyFile(const std::string& src, const std::string& dst) {
  struct stat sst {};
  if (::stat(src.c_str(), &sst) != 0) return runtime::ErrnoError("stat " + src, errno);
  if (!S_ISREG(sst.st_mode)) {
    return runtime::Error::New("CopyFile: non-regular source file " + BaseName(src) + " (" +
                               Quote(ModeString(sst.st_mode)) + ")");
  }
  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) != 0) {
    if (errno != ENOENT) return runtime::ErrnoError("stat " + dst, errno);
  } else {
    if (!S_ISREG(dst_st.st_mode)) {
      return runtime::Error::New("CopyFile: non-regular destination file " + BaseName(dst) + " (" +
                                 Quote(ModeString(dst_st.st_mode)) + ")");
    }
    if (dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino) return runtime::Error();
  }

  runtime::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.Get() < 0) return runtime::ErrnoError("open " + src, errno);
  runtime::Error result = [&]() -> runtime::Error {
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0) {
      auto cause = runtime::ErrnoError("fstat " + src, errno);
      return runtime::Error::WrapText(cause, "failed to retrieve stats for file: " + src + ", err: " + cause.message());
    }
    // Checked again on the open descriptor: the path may have been swapped.
    if (!S_ISREG(st.st_mode)) {
      return runtime::Error::New("CopyFile: non-regular source file " + BaseName(src) + " (" +
                                 Quote(ModeString(st.st_mode)) + ")");
    }
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, st.st_mode & 0777);
    if (out < 0) return runtime::ErrnoError("open " + dst, errno);
    runtime::Error err;
    auto buf = std::make_unique<char[]>(kReadBufferSize);
    for (;;) {
      ssize_t n = ::read(in.Get(), buf.get(), kReadBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = runtime::ErrnoError("read " + src, errno);
        break;
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf.get() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          err = runtime::ErrnoError("write " + dst, errno);
          break;
        }
        off += w;
      }
      if (err) break;
    }
    if (!err && ::fsync(out) != 0) err = runtime::ErrnoError("sync " + dst, errno);
    if (::close(out) != 0 && !err) err = runtime::ErrnoError("close " + dst, errno);
    return err;
  }();
  if (::close(in.Release()) != 0) {
    logging::Error().Err(runtime::ErrnoError("close " + src, errno)).Msg("Error closing the file");
  }
  return result;
}

}  // namespace utils
