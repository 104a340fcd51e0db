// Change notification for a followed file: waiting until a file exists,
// and, while its reader sits at the end of the file, telling whether the
// file grew or was modified, was truncated, or went away (deleted, or
// moved away and replaced). The polling watcher looks at the file every
// 250 ms.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace watch {

// Returned by a wait that gave up because its lifecycle handle is dying.
const runtime::Error& ErrDying();  // "tomb: dying"

// The lifecycle handle of one tail: a dying signal that every wait of the
// tail and of its watcher threads watches, a kill that records the first
// non-empty reason, and a wait for the tail's end.
class Tomb {
 public:
  Tomb();
  Tomb(const Tomb&) = delete;
  Tomb& operator=(const Tomb&) = delete;

  // Ends when the handle is killed.
  const runtime::Context& Dying() const { return dying_; }
  bool IsDying() const { return dying_.Done(); }
  // Marks the handle dying; the first non-empty reason is kept (ErrDying()
  // is never recorded as a reason).
  void Kill(const runtime::Error& reason);
  // Marks the end of the tail (and kills it with no reason).
  void Done();
  bool IsDone() const;
  // Blocks until Done and returns the recorded reason.
  runtime::Error Wait() const;
  // The recorded reason so far.
  runtime::Error Err() const;

 private:
  runtime::Context dying_;
  runtime::CancelFunc kill_;
  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  runtime::Error reason_;
  bool done_ = false;
};

// The identity of a file (device and inode).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Three collapsing notifications: a notification already pending absorbs
// a new one of the same kind, so several changes between two reads are
// seen once.
class FileChanges {
 public:
  enum class Change { kNone, kModified, kTruncated, kDeleted };

  void NotifyModified() { Notify(&State::modified); }
  void NotifyTruncated() { Notify(&State::truncated); }
  void NotifyDeleted() { Notify(&State::deleted); }

  // Takes the first pending notification, waiting for one; kNone when
  // `ctx` ended first. When several are pending, a deletion comes first,
  // then a truncation, then a modification.
  Change Wait(const runtime::Context& ctx);
  // Takes a pending notification without waiting (kNone when none is).
  Change Take();

 private:
  // Shared with the wake-up a context runs on cancellation, which may
  // still be running when Wait has returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool modified = false;
    bool truncated = false;
    bool deleted = false;
    Change TakeLocked();
  };
  void Notify(bool State::*flag);
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Returns when the file exists; ErrDying() when the handle dies first;
  // a status error other than the file being absent is returned.
  virtual runtime::Error BlockUntilExists(Tomb& tomb) = 0;
  // Starts watching the file at the read position `pos`, comparing the
  // path's identity with `open`, the identity of the reader's open
  // descriptor: a path that names another file (or none) is reported as
  // Deleted. A later call replaces the earlier watch.
  virtual runtime::Result<std::shared_ptr<FileChanges>> ChangeEvents(Tomb& tomb, int64_t pos, FileId open) = 0;
  // Ends the current watch (the reader dropped its changes).
  virtual void StopChanges() = 0;
};

inline constexpr std::chrono::milliseconds kPollPeriod{250};

// Looks at the file every period. A status error other than the file
// being absent ends the tail: the handle is killed with the reason
// "Failed to stat file <name>: <error>".
class PollingFileWatcher : public FileWatcher {
 public:
  explicit PollingFileWatcher(std::string filename, std::chrono::nanoseconds period = kPollPeriod);
  ~PollingFileWatcher() override;

  runtime::Error BlockUntilExists(Tomb& tomb) override;
  runtime::Result<std::shared_ptr<FileChanges>> ChangeEvents(Tomb& tomb, int64_t pos, FileId open) override;
  void StopChanges() override;

  const std::string& Filename() const { return filename_; }
  // The size seen at the last poll.
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }

 private:
  void Poll(Tomb& tomb, const runtime::Context& ctx, std::shared_ptr<FileChanges> changes, FileId open, int64_t pos);

  const std::string filename_;
  const std::chrono::nanoseconds period_;
  std::atomic<int64_t> size_{0};
  std::thread poller_;
  runtime::CancelFunc stop_poller_;
};

// "Failed to stat file <name>: <error>".
runtime::Error StatError(const std::string& filename, int err);

}  // namespace watch
