#include "sources/watch/watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "kit/runtime/task.h"

namespace watch {

const runtime::Error& ErrDying() {
  static const runtime::Error e = runtime::Error::New("tomb: dying");
  return e;
}

// ---- Tomb ----

Tomb::Tomb() {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  dying_ = ctx;
  kill_ = cancel;
}

void Tomb::Kill(const runtime::Error& reason) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!reason_ && reason && !reason.Is(ErrDying())) reason_ = reason;
  }
  kill_();
}

void Tomb::Done() {
  kill_();
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

bool Tomb::IsDone() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

runtime::Error Tomb::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  done_cv_.wait(lk, [this] { return done_; });
  return reason_;
}

runtime::Error Tomb::Err() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reason_;
}

// ---- FileChanges ----

void FileChanges::Notify(bool State::*flag) {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    (*st_).*flag = true;
  }
  st_->cv.notify_all();
}

FileChanges::Change FileChanges::State::TakeLocked() {
  if (deleted) {
    deleted = false;
    return Change::kDeleted;
  }
  if (truncated) {
    truncated = false;
    return Change::kTruncated;
  }
  if (modified) {
    modified = false;
    return Change::kModified;
  }
  return Change::kNone;
}

FileChanges::Change FileChanges::Take() {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->TakeLocked();
}

FileChanges::Change FileChanges::Wait(const runtime::Context& ctx) {
  std::weak_ptr<State> weak = st_;
  uint64_t id = ctx.OnCancel([weak] {
    if (auto st = weak.lock()) {
      // Taking the lock orders the wake-up after the waiter's check.
      std::lock_guard<std::mutex> lk(st->mu);
      st->cv.notify_all();
    }
  });
  Change c;
  {
    std::unique_lock<std::mutex> lk(st_->mu);
    for (;;) {
      c = st_->TakeLocked();
      if (c != Change::kNone || ctx.Done()) break;
      st_->cv.wait(lk);
    }
  }
  if (id != 0) ctx.RemoveCallback(id);
  return c;
}

// ---- PollingFileWatcher ----

runtime::Error StatError(const std::string& filename, int err) {
  auto cause = runtime::ErrnoError("stat " + filename, err);
  return runtime::Error::WrapText(cause, "Failed to stat file " + filename + ": " + cause.message());
}

PollingFileWatcher::PollingFileWatcher(std::string filename, std::chrono::nanoseconds period)
    : filename_(std::move(filename)), period_(period) {}

PollingFileWatcher::~PollingFileWatcher() { StopChanges(); }

runtime::Error PollingFileWatcher::BlockUntilExists(Tomb& tomb) {
  for (;;) {
    struct stat st;
    if (::stat(filename_.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return runtime::ErrnoError("stat " + filename_, errno);
    if (tomb.Dying().WaitFor(period_)) return ErrDying();
  }
}

void PollingFileWatcher::StopChanges() {
  stop_poller_();
  if (poller_.joinable()) poller_.join();
  stop_poller_ = runtime::CancelFunc();
}

runtime::Result<std::shared_ptr<FileChanges>> PollingFileWatcher::ChangeEvents(Tomb& tomb, int64_t pos, FileId open) {
  StopChanges();
  auto changes = std::make_shared<FileChanges>();
  size_.store(pos, std::memory_order_relaxed);
  struct stat st;
  if (::stat(filename_.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return StatError(filename_, err);
    // Gone before the watch began: the reader reopens by name.
    changes->NotifyDeleted();
    return changes;
  }
  if (FileId{st.st_dev, st.st_ino} != open) {
    // The name already points at another file: it was moved away.
    changes->NotifyDeleted();
    return changes;
  }
  auto [ctx, cancel] = runtime::WithCancel(tomb.Dying());
  stop_poller_ = cancel;
  poller_ = runtime::Spawn([this, &tomb, ctx = ctx, changes, open, pos] { Poll(tomb, ctx, changes, open, pos); });
  return changes;
}

void PollingFileWatcher::Poll(Tomb& tomb, const runtime::Context& ctx, std::shared_ptr<FileChanges> changes,
                              FileId open, int64_t pos) {
  int64_t prev_size = pos;
  bool have_mtime = false;
  struct timespec prev_mtime {};
  for (;;) {
    if (ctx.WaitFor(period_)) return;
    struct stat st;
    if (::stat(filename_.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) {
        changes->NotifyDeleted();
      } else {
        // This file's tail ends with the reason; the agent goes on.
        tomb.Kill(StatError(filename_, err));
      }
      return;
    }
    if (FileId{st.st_dev, st.st_ino} != open) {
      changes->NotifyDeleted();
      return;
    }
    const int64_t size = st.st_size;
    size_.store(size, std::memory_order_relaxed);
    if (prev_size > 0 && size < prev_size) {
      changes->NotifyTruncated();
      prev_size = size;
      continue;
    }
    if (prev_size > 0 && size > prev_size) {
      changes->NotifyModified();
      prev_size = size;
      continue;
    }
    prev_size = size;
    if (!have_mtime || st.st_mtim.tv_sec != prev_mtime.tv_sec || st.st_mtim.tv_nsec != prev_mtime.tv_nsec) {
      have_mtime = true;
      prev_mtime = st.st_mtim;
      changes->NotifyModified();
    }
  }
}

}  // namespace watch
