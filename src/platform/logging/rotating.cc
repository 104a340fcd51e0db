#include "platform/logging/rotating.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <set>

#include "kit/runtime/fd.h"
#include "platform/logging/internal.h"

namespace logging {

namespace {

constexpr std::string_view kGzSuffix = ".gz";
// "2006-01-02T15-04-05.000"
constexpr std::string_view kStampPattern = "dddd-dd-ddTdd-dd-dd.ddd";

bool IsStamp(std::string_view s) {
  if (s.size() != kStampPattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kStampPattern[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
    } else if (s[i] != kStampPattern[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

runtime::Error internal::MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return runtime::Error::New("not a directory: " + dir);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = internal::MkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return runtime::ErrnoError("can't make directory " + dir, errno);
  return {};
}

namespace {

runtime::Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return runtime::ErrnoError("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

runtime::Error GzipFile(const std::string& src, const std::string& dst) {
  runtime::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return runtime::ErrnoError("failed to open log file", errno);
  struct stat st;
  if (::fstat(in.Get(), &st) != 0) return runtime::ErrnoError("failed to stat log file", errno);
  runtime::Fd out(::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777));
  if (!out.Valid()) return runtime::ErrnoError("failed to open compressed log file", errno);

  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::unlink(dst.c_str());
    return runtime::Error::New("failed to start gzip compression");
  }
  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  runtime::Error err;
  bool eof = false;
  while (!err && !eof) {
    ssize_t n = ::read(in.Get(), ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = runtime::ErrnoError("failed to read log file", errno);
      break;
    }
    eof = n == 0;
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(n);
    int flush = eof ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        err = runtime::Error::New("gzip compression failed");
        break;
      }
      size_t have = obuf.size() - z.avail_out;
      if (auto werr = WriteAll(out.Get(), reinterpret_cast<const char*>(obuf.data()), have)) {
        err = runtime::Error::Wrap(werr, "failed to write compressed log file");
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  // The copy is on disk before the original goes, so a crash loses neither.
  if (!err && ::fsync(out.Get()) != 0) err = runtime::ErrnoError("failed to sync compressed log file", errno);
  if (!err && out.Close() != 0) err = runtime::ErrnoError("failed to close compressed log file", errno);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return runtime::ErrnoError("failed to delete log file", errno);
  return {};
}

RotatingFileWriter::RotatingFileWriter(Options opts) : opts_(std::move(opts)) {
  auto slash = opts_.path.find_last_of('/');
  dir_ = slash == std::string::npos ? "." : opts_.path.substr(0, slash);
  std::string base = slash == std::string::npos ? opts_.path : opts_.path.substr(slash + 1);
  auto dot = base.find_last_of('.');
  stem_ = dot == std::string::npos ? base : base.substr(0, dot);
  ext_ = dot == std::string::npos ? "" : base.substr(dot);
  if (opts_.size_unit <= 0) opts_.size_unit = int64_t{1} << 20;
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard<std::mutex> lk(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.notify_all();
  mill_task_.Wait();
  if (fd_ >= 0) ::close(fd_);
}

int64_t RotatingFileWriter::max_bytes() const {
  // A size of 0 (or a negative one, which would refuse every line) means 100.
  int64_t n = opts_.max_size > 0 ? opts_.max_size : 100;
  if (n > INT64_MAX / opts_.size_unit) return INT64_MAX;
  return n * opts_.size_unit;
}

std::string RotatingFileWriter::BackupName(std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%03d", frac);
  return dir_ + "/" + stem_ + "-" + buf + ext_;
}

runtime::Error RotatingFileWriter::WriteLevel(Level, std::string_view line) { return Append(line); }

runtime::Error RotatingFileWriter::Append(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t len = static_cast<int64_t>(data.size());
  if (len > max_bytes()) {
    return runtime::Error::New("write length " + std::to_string(len) + " exceeds maximum file size " +
                               std::to_string(max_bytes()));
  }
  if (fd_ < 0) {
    if (auto err = OpenExistingOrNew(data.size())) return err;
  }
  if (size_ + len > max_bytes()) {
    if (auto err = RotateLocked()) return err;
  }
  // Count what reached the file even when the write fails part-way.
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return runtime::ErrnoError("write " + opts_.path, errno);
    }
    size_ += w;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return {};
}

runtime::Error RotatingFileWriter::Rotate() {
  std::lock_guard<std::mutex> lk(mu_);
  return RotateLocked();
}

runtime::Error RotatingFileWriter::OpenExistingOrNew(size_t write_len) {
  RequestMill();
  struct stat st;
  if (::stat(opts_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return runtime::ErrnoError("error getting log file info", errno);
  }
  if (st.st_size + static_cast<int64_t>(write_len) >= max_bytes()) return RotateLocked();
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // An existing file that cannot be opened is set aside for a new one.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

runtime::Error RotatingFileWriter::OpenNew() {
  if (auto err = internal::MkdirAll(dir_, 0700)) return err;
  struct stat st;
  if (::stat(opts_.path.c_str(), &st) == 0) {
    auto now = opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
    std::string backup = BackupName(now);
    // Two rotations in one millisecond (or a clock stepped back) must not
    // replace an older copy: take the next free millisecond.
    for (int i = 1; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
      backup = BackupName(now + std::chrono::milliseconds(i));
    }
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) return runtime::ErrnoError("can't rename log file", errno);
  }
  int fd = ::open(opts_.path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return runtime::ErrnoError("can't open new logfile", errno);
  fd_ = fd;
  size_ = 0;
  return {};
}

runtime::Error RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto err = OpenNew()) return err;
  RequestMill();
  return {};
}

void RotatingFileWriter::RequestMill() {
  std::lock_guard<std::mutex> lk(mill_mu_);
  mill_pending_ = true;
  if (mill_started_) {
    mill_cv_.notify_all();
    return;
  }
  // The mill's loop waits for mill_mu_, held here, before it looks.
  if (mill_task_.Go("log mill", [this] { MillLoop(); })) {
    // No thread: this clean-up is skipped (nobody waits for it) and the
    // next rotation tries again.
    mill_pending_ = false;
    return;
  }
  mill_started_ = true;
}

void RotatingFileWriter::WaitIdle() {
  std::unique_lock<std::mutex> lk(mill_mu_);
  mill_cv_.wait(lk, [this] { return !mill_pending_ && !mill_running_; });
}

void RotatingFileWriter::MillLoop() {
  std::unique_lock<std::mutex> lk(mill_mu_);
  for (;;) {
    mill_cv_.wait(lk, [this] { return mill_pending_ || stopping_; });
    if (!mill_pending_) return;  // stopping with nothing left to do
    mill_pending_ = false;
    mill_running_ = true;
    lk.unlock();
    MillOnce();
    lk.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFileWriter::MillOnce() {
  // Rotated copies, newest first (the stamp's fixed width makes text order
  // time order; a plain and a compressed copy of one rotation count once).
  struct Item {
    std::string name, stamp;
    bool gz;
  };
  std::vector<Item> items;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::string prefix = stem_ + "-";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = n.substr(prefix.size());
    bool gz = rest.size() >= kGzSuffix.size() && rest.substr(rest.size() - kGzSuffix.size()) == kGzSuffix;
    if (gz) rest.remove_suffix(kGzSuffix.size());
    if (rest.size() < ext_.size() || rest.substr(rest.size() - ext_.size()) != ext_) continue;
    rest.remove_suffix(ext_.size());
    if (!IsStamp(rest)) continue;
    items.push_back({std::string(n), std::string(rest), gz});
  }
  ::closedir(d);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.gz > b.gz;
  });

  std::vector<const Item*> remaining;
  std::set<std::string> preserved;
  for (const auto& it : items) {
    preserved.insert(it.stamp);
    if (opts_.max_backups > 0 && preserved.size() > static_cast<size_t>(opts_.max_backups)) {
      ::unlink((dir_ + "/" + it.name).c_str());
    } else {
      remaining.push_back(&it);
    }
  }
  if (!opts_.compress) return;
  for (const Item* it : remaining) {
    if (it->gz) continue;
    std::string src = dir_ + "/" + it->name;
    // A failed compression leaves the plain copy for the next pass.
    (void)GzipFile(src, src + std::string(kGzSuffix));
  }
}

}  // namespace logging
