// Change notification for a followed file: waiting until a file exists,
// and, while its reader sits at the end of the file, telling whether the
// file grew or was modified, was truncated, or went away (deleted, or
// moved away and replaced). The polling watcher looks at the file every
// 250 ms from a timer thread shared by every poller; the inotify watcher
// is fed by the tracker's one thread. Neither starts a thread per file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/channel.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/supervisor.h"
#include "sources/watch/timer.h"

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
  // Lock-free: every poll of every file asks it.
  bool IsDying() const { return dying_flag_.load(std::memory_order_acquire); }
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
  std::atomic<bool> dying_flag_{false};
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
  // Called after every notification, on the notifying thread and outside
  // any lock of this object: a reader on shared threads is scheduled by
  // it instead of waiting. Must be short and must not block.
  void SetListener(std::function<void()> listener);

 private:
  // Shared with the wake-up a context runs on cancellation, which may
  // still be running when Wait has returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool modified = false;
    bool truncated = false;
    bool deleted = false;
    std::function<void()> listener;
    Change TakeLocked();
  };
  void Notify(bool State::*flag);
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Called once with the outcome of a wait for a file to exist.
using ExistsCallback = std::function<void(runtime::Error)>;

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Returns when the file exists; ErrDying() when the handle dies first;
  // a status error other than the file being absent is returned.
  virtual runtime::Error BlockUntilExists(Tomb& tomb) = 0;
  // BlockUntilExists for callers on shared threads, which must not block:
  // returns at once and calls `done` once, with what BlockUntilExists would
  // have returned, on whichever thread learns it (possibly this one, before
  // returning). `done` must be short and must not block. StopExists ends
  // the wait (and must be called once `done` ran, to release what it used).
  virtual void NotifyWhenExists(Tomb& tomb, ExistsCallback done) = 0;
  virtual void StopExists() = 0;
  // Starts watching the file at the read position `pos`, comparing the
  // path's identity with `open`, the identity of the reader's open
  // descriptor: a path that names another file (or none) is reported as
  // Deleted. A later call replaces the earlier watch.
  virtual runtime::Result<std::shared_ptr<FileChanges>> ChangeEvents(Tomb& tomb, int64_t pos, FileId open) = 0;
  // Ends the current watch (the reader dropped its changes). No callback
  // of the watch runs once this has returned.
  virtual void StopChanges() = 0;
};

inline constexpr std::chrono::milliseconds kPollPeriod{250};

// Looks at the file every period, on the shared timer's thread. A status
// error other than the file being absent ends the tail: the handle is
// killed with the reason "Failed to stat file <name>: <error>".
class PollingFileWatcher : public FileWatcher {
 public:
  PollingFileWatcher(std::string filename, std::shared_ptr<Timer> timer, std::chrono::nanoseconds period = kPollPeriod);
  ~PollingFileWatcher() override;

  runtime::Error BlockUntilExists(Tomb& tomb) override;
  void NotifyWhenExists(Tomb& tomb, ExistsCallback done) override;
  void StopExists() override;
  runtime::Result<std::shared_ptr<FileChanges>> ChangeEvents(Tomb& tomb, int64_t pos, FileId open) override;
  void StopChanges() override;

  const std::string& Filename() const { return filename_; }
  // The size seen at the last poll.
  int64_t Size() const { return size_->load(std::memory_order_relaxed); }

 private:
  struct Poll;
  struct Exists;
  const std::string filename_;
  const std::shared_ptr<Timer> timer_;
  const std::chrono::nanoseconds period_;
  std::shared_ptr<std::atomic<int64_t>> size_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Poll> poll_;
  std::shared_ptr<Exists> exists_;
};

// One kernel change event as the tracker hands it on: the path it names
// (the watched path, joined with the entry's name for an event of a
// watched directory; path-cleaned) and the inotify mask.
struct InotifyEvent {
  std::string Name;
  uint32_t Mask = 0;
};

// The process-wide owner of one inotify instance: one thread that makes
// and removes the kernel watches on request and hands each kernel event to
// the handlers subscribed to the file it names. A path watched by several
// users has one kernel watch, added for the first and removed after the
// last.
class InotifyTracker {
 public:
  using Logger = std::function<void(const std::string& message)>;
  using Handler = std::function<void(const InotifyEvent&)>;

  // The tracker of the process, made on first use; a tracker that cannot
  // start ends the process ("failed to create Watcher").
  static InotifyTracker& Process();
  // A tracker of its own (tests); an error when it cannot start.
  static runtime::Result<std::unique_ptr<InotifyTracker>> Create(Logger log = nullptr);
  ~InotifyTracker();
  InotifyTracker(const InotifyTracker&) = delete;
  InotifyTracker& operator=(const InotifyTracker&) = delete;

  // Requests to the tracker's thread, each answered with its result. Never
  // call them from a handler (it runs on that thread).
  runtime::Error Watch(const std::string& name);        // the file itself
  runtime::Error WatchCreate(const std::string& name);  // its parent directory, for its creation
  runtime::Error RemoveWatch(const std::string& name);
  runtime::Error RemoveWatchCreate(const std::string& name);

  // Hands every event that names `name` (path-cleaned) to `handler`, on
  // the tracker's thread, until Unsubscribe; after an overflow of the
  // kernel's queue every handler gets one event with IN_Q_OVERFLOW, as
  // changes may have been missed. Handlers must be short and must not
  // block; no handler runs once Unsubscribe has returned.
  uint64_t Subscribe(const std::string& name, Handler handler);
  void Unsubscribe(const std::string& name, uint64_t id);

  size_t KernelWatchesForTest() const;
  int UsersForTest(const std::string& path) const;

 private:
  enum class Op { kWatch, kWatchCreate, kRemove, kRemoveCreate };
  struct Request;
  InotifyTracker() = default;
  runtime::Error Send(Op op, const std::string& name);
  void Loop();
  void Handle(Request& r);
  void ReadEvents();
  void Dispatch(const std::string& name, const InotifyEvent& ev);

  Logger log_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  // No bound (half the range: the channel adds its waiting receivers).
  runtime::Channel<std::shared_ptr<Request>> requests_{SIZE_MAX / 2};

  mutable std::mutex mux_;
  struct Subscription {
    uint64_t id;
    Handler handler;
  };
  std::map<std::string, std::vector<Subscription>> subs_;
  uint64_t next_sub_ = 1;
  struct Watched {
    int wd = -1;  // -1: the kernel dropped it (the file went away)
    int users = 0;
  };
  std::map<std::string, Watched> watch_nums_;
  std::map<int, std::set<std::string>> wd_paths_;
  // Last: its thread reads the members above until it is joined.
  runtime::Supervisor tasks_;
};

// Watches one file through the tracker: the file's own kernel watch while
// the reader sits at its end, its directory's while waiting for it.
class InotifyFileWatcher : public FileWatcher {
 public:
  // `filename` is path-cleaned here.
  InotifyFileWatcher(const std::string& filename, InotifyTracker& tracker);
  ~InotifyFileWatcher() override;

  runtime::Error BlockUntilExists(Tomb& tomb) override;
  void NotifyWhenExists(Tomb& tomb, ExistsCallback done) override;
  void StopExists() override;
  runtime::Result<std::shared_ptr<FileChanges>> ChangeEvents(Tomb& tomb, int64_t pos, FileId open) override;
  void StopChanges() override;

  const std::string& Filename() const { return filename_; }
  int64_t Size() const { return size_->load(std::memory_order_relaxed); }

 private:
  struct Changes;
  struct Exists;
  const std::string filename_;
  InotifyTracker& tracker_;
  std::shared_ptr<std::atomic<int64_t>> size_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Changes> changes_;
  std::shared_ptr<Exists> exists_;
};

// The lexical shortest form of a path: repeated and trailing slashes, "."
// and resolvable ".." elements removed; "" becomes ".".
std::string CleanPath(std::string_view path);
// The directory part of a path, cleaned ("." when there is none).
std::string DirPath(std::string_view path);
// The path made absolute against the working directory, cleaned.
runtime::Result<std::string> AbsPath(const std::string& path);

// "Failed to stat file <name>: <error>".
runtime::Error StatError(const std::string& filename, int err);

}  // namespace watch
