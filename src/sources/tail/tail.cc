#include "sources/tail/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "kit/runtime/task.h"

namespace tail {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A buffer that grew for a long line is given back once it is mostly read.
constexpr size_t kKeepCapacity = 4 * kReadChunk;

std::string LocalTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y/%m/%d %H:%M:%S ", &tm);
  return b;
}

}  // namespace

Logger DefaultLogger() {
  return [](const std::string& message) {
    std::string line = LocalTimePrefix() + message + "\n";
    (void)!::write(2, line.data(), line.size());
  };
}

Logger DiscardLogger() {
  return [](const std::string&) {};
}

const runtime::Error& ErrStop() {
  static const runtime::Error e = runtime::Error::New("tail should now stop");
  return e;
}

runtime::Result<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config cfg) {
  if (cfg.ReOpen && !cfg.Follow) return runtime::Error::New("cannot set ReOpen without Follow.");
  if (!cfg.Poll) {
    // Only the polling watcher is built; nothing in the agent asks for the
    // other one.
    return runtime::Error::New("the inotify watcher is not available in this build: set Poll");
  }
  if (!cfg.Encoding.empty()) {
    auto found = LookupIANA(cfg.Encoding);
    if (!found.ok()) return found.error();
  }
  if (!cfg.Log) cfg.Log = DefaultLogger();
  std::unique_ptr<Tail> t(new Tail(filename, std::move(cfg)));
  t->watcher_ = std::make_unique<watch::PollingFileWatcher>(filename);
  Tail* self = t.get();
  t->task_ = runtime::Spawn([self] { self->TailFileSync(); });
  return t;
}

Tail::Tail(std::string filename, Config cfg) : filename_(std::move(filename)), cfg_(std::move(cfg)) {}

Tail::~Tail() {
  if (task_.joinable()) (void)Stop();
}

runtime::Result<int64_t> Tail::Tell() const {
  // Zero while no file is open.
  return consumed_.load(std::memory_order_relaxed);
}

runtime::Error Tail::Stop() {
  tomb_.Kill(runtime::Error());
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
  return tomb_.Wait();
}

void Tail::TailFileSync() {
  runtime::Error reason = Run();
  if (reason && !reason.Is(watch::ErrDying()) && !reason.Is(ErrStop())) tomb_.Kill(reason);
  lines_.Close();
  watcher_->StopChanges();
  CloseFile();
  tomb_.Done();
}

runtime::Error Tail::Run() {
  if (auto err = Reopen()) return err;
  if (cfg_.Location) {
    if (auto err = SeekTo(*cfg_.Location)) return err;
  }
  OpenReader();
  for (;;) {
    std::string text;
    runtime::Error err;
    Read r = ReadLine(&text, &err);
    if (r == Read::kLine) {
      if (!SendLine(std::move(text))) return {};
    } else if (r == Read::kEof) {
      // A partial last line is handed over as it is; reading goes on right
      // after it, so nothing appended meanwhile is skipped.
      if (!text.empty() && !SendLine(std::move(text))) return {};
      if (!cfg_.Follow) return {};
      if (auto werr = WaitForChanges()) return werr.Is(ErrStop()) ? runtime::Error() : werr;
    } else {
      return runtime::Error::WrapText(err, "Error reading " + filename_ + ": " + err.message());
    }
    if (tomb_.IsDying()) return {};
  }
}

void Tail::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  consumed_.store(0, std::memory_order_relaxed);
  buf_.clear();
  start_ = end_ = 0;
}

runtime::Error Tail::Reopen() {
  CloseFile();
  line_num_ = 0;
  for (;;) {
    int fd = ::open(filename_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // Only regular files: a FIFO or a device would block or never end.
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        auto cause = runtime::ErrnoError("fstat " + filename_, e);
        return runtime::Error::WrapText(cause, "Unable to open file " + filename_ + ": " + cause.message());
      }
      if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return runtime::Error::New("Unable to open file " + filename_ + ": not a regular file");
      }
      fd_ = fd;
      id_ = watch::FileId{st.st_dev, st.st_ino};
      consumed_.store(0, std::memory_order_relaxed);
      return {};
    }
    int e = errno;
    if (e == ENOENT) {
      Log("Waiting for " + filename_ + " to appear...");
      if (auto err = watcher_->BlockUntilExists(tomb_)) {
        if (err.Is(watch::ErrDying())) return err;
        return runtime::Error::WrapText(err, "Failed to detect creation of " + filename_ + ": " + err.message());
      }
      continue;
    }
    auto cause = runtime::ErrnoError("open " + filename_, e);
    return runtime::Error::WrapText(cause, "Unable to open file " + filename_ + ": " + cause.message());
  }
}

runtime::Error Tail::SeekTo(SeekInfo pos) {
  off_t off = ::lseek(fd_, pos.Offset, pos.Whence);
  if (off < 0) {
    auto cause = runtime::ErrnoError("seek " + filename_, errno);
    return runtime::Error::WrapText(cause, "Seek error on " + filename_ + ": " + cause.message());
  }
  consumed_.store(off, std::memory_order_relaxed);
  buf_.clear();
  start_ = end_ = 0;
  return {};
}

void Tail::OpenReader() {
  // The first bytes name the character set (when not configured) and the
  // byte order of the generic Unicode names.
  char head[kDetectBytes];
  ssize_t n = ::pread(fd_, head, sizeof head, 0);
  std::string_view sample(head, n > 0 ? static_cast<size_t>(n) : 0);
  std::string name = cfg_.Encoding.empty() ? DetectEncoding(sample) : cfg_.Encoding;
  decoder_ = Decoder::Open(name, sample);
}

Tail::Read Tail::ReadLine(std::string* text, runtime::Error* err) {
  const size_t unit = decoder_ ? decoder_->Unit() : 1;
  const std::string_view lf = decoder_ ? std::string_view(decoder_->LineFeed()) : std::string_view("\n");
  size_t scan = start_;
  for (;;) {
    // The next line end in the buffered bytes, at a code-unit boundary.
    size_t found = std::string::npos;
    if (lf.size() == 1 && unit == 1) {
      if (scan < end_) {
        const void* p = std::memchr(buf_.data() + scan, lf[0], end_ - scan);
        if (p) found = static_cast<const char*>(p) - buf_.data();
      }
      scan = end_;
    } else {
      size_t i = start_ + (scan - start_ + unit - 1) / unit * unit;
      for (; i + lf.size() <= end_; i += unit) {
        if (std::memcmp(buf_.data() + i, lf.data(), lf.size()) == 0) {
          found = i;
          break;
        }
      }
      scan = i;
    }
    size_t len = 0;
    if (found != std::string::npos) {
      len = found + lf.size() - start_;
      if (len > kMaxLineBytes) len = kMaxLineBytes;
    } else if (end_ - start_ >= kMaxLineBytes) {
      len = kMaxLineBytes;
    }
    if (len > 0) {
      const bool at_start = consumed_.load(std::memory_order_relaxed) == 0;
      std::string_view raw(buf_.data() + start_, len);
      if (decoder_) {
        decoder_->Decode(raw, at_start, &decoded_);
        raw = decoded_;
      }
      while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
      text->assign(raw);
      start_ += len;
      consumed_.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
      return Read::kLine;
    }
    // Need more bytes: drop what was taken, then read.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      scan -= start_;
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() < end_ + kReadChunk) {
      buf_.resize(end_ + kReadChunk);
    } else if (buf_.size() > kKeepCapacity && end_ + kReadChunk < kKeepCapacity) {
      buf_.resize(end_ + kReadChunk);
      buf_.shrink_to_fit();
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, kReadChunk);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = runtime::ErrnoError("read " + filename_, errno);
      return Read::kError;
    }
    // End of the data for now: whole code units of a partial line go out
    // as a line of their own.
    size_t whole = (end_ - start_) / unit * unit;
    if (whole > 0) {
      std::string_view raw(buf_.data() + start_, whole);
      if (decoder_) {
        decoder_->Decode(raw, consumed_.load(std::memory_order_relaxed) == 0, &decoded_);
        raw = decoded_;
      }
      while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
      text->assign(raw);
      start_ += whole;
      consumed_.fetch_add(static_cast<int64_t>(whole), std::memory_order_relaxed);
    }
    return Read::kEof;
  }
}

bool Tail::SendLine(std::string text) {
  Line l;
  l.Text = std::move(text);
  l.Num = ++line_num_;
  l.Seek = SeekInfo{consumed_.load(std::memory_order_relaxed), 0};
  l.Time = std::chrono::system_clock::now();
  return lines_.Send(l, tomb_.Dying()) == runtime::ChanStatus::kOk;
}

runtime::Error Tail::Drain() {
  for (;;) {
    std::string text;
    runtime::Error err;
    Read r = ReadLine(&text, &err);
    if (r == Read::kError) return runtime::Error::WrapText(err, "Error reading " + filename_ + ": " + err.message());
    if (!text.empty() || r == Read::kLine) {
      if (!SendLine(std::move(text))) return ErrStop();
    }
    if (r == Read::kEof) return {};
  }
}

runtime::Error Tail::WaitForChanges() {
  if (!changes_) {
    auto changes = watcher_->ChangeEvents(tomb_, consumed_.load(std::memory_order_relaxed), id_);
    if (!changes.ok()) return changes.error();
    changes_ = *changes;
  }
  switch (changes_->Wait(tomb_.Dying())) {
    case watch::FileChanges::Change::kModified:
      return {};
    case watch::FileChanges::Change::kDeleted: {
      changes_.reset();
      watcher_->StopChanges();
      // What was written to the old file before it went away is still
      // read through the open descriptor.
      if (auto err = Drain()) return err;
      if (!cfg_.ReOpen) {
        Log("Stopping tail as file no longer exists: " + filename_);
        return ErrStop();
      }
      Log("Re-opening moved/deleted file " + filename_ + " ...");
      if (auto err = Reopen()) return err;
      Log("Successfully reopened " + filename_);
      OpenReader();
      return {};
    }
    case watch::FileChanges::Change::kTruncated: {
      // A new watch follows the reopened file.
      changes_.reset();
      watcher_->StopChanges();
      Log("Re-opening truncated file " + filename_ + " ...");
      if (auto err = Reopen()) return err;
      Log("Successfully reopened truncated " + filename_);
      OpenReader();
      return {};
    }
    case watch::FileChanges::Change::kNone:
      break;
  }
  return ErrStop();
}

}  // namespace tail
