// The tail reader: follows one file as it grows and hands each line, with
// its number and the raw byte offset just after it, to a consumer. At the
// end of the file it waits for a change from its watcher and reads on; it
// starts again at the beginning of a truncated file and, with ReOpen,
// reopens a file that was deleted or moved away as soon as a file of that
// name exists again (after reading the old one to its end). Files in other
// character sets are decoded to UTF-8.
//
// A tail owns no thread. Its steps run on the shared threads of a Runner:
// a small pool reads files and hands lines over, one timer thread polls
// every watched file and times the pauses. A tail that would wait (for its
// consumer, for a change, for its file to appear, for the end of a pause)
// gives its thread back and is scheduled again by whatever ends the wait.
// So the number of threads does not grow with the number of files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/runtime/channel.h"
#include "kit/runtime/error.h"
#include "kit/runtime/supervisor.h"
#include "sources/ratelimiter/leaky_bucket.h"
#include "sources/tail/charset.h"
#include "sources/watch/timer.h"
#include "sources/watch/watch.h"

namespace tail {

struct SeekInfo {
  int64_t Offset = 0;
  int Whence = 0;  // 0 from the start, 1 from the current position, 2 from the end
};

struct Line {
  std::string Text;  // without its trailing CR and LF characters
  int64_t Num = 0;   // counted from 1 since the file was last opened
  SeekInfo Seek;     // the raw position just after the line, whence 0
  std::chrono::system_clock::time_point Time;
  runtime::Error Err;  // set only on the limiter's notice line
};

// Where the tail's own messages go ("Waiting for %s to appear...", ...).
using Logger = std::function<void(const std::string& message)>;
// Standard error, each line prefixed with the local date and time.
Logger DefaultLogger();
// Drops everything.
Logger DiscardLogger();

// The threads tails run on: a pool of a few workers and one timer. One
// Runner serves any number of tails; it must outlive them.
class Runner {
 public:
  static constexpr size_t kDefaultWorkers = 2;
  // Starts the timer and up to `workers` workers (at least one must
  // start); an error when the system gives no thread.
  static runtime::Result<std::shared_ptr<Runner>> Start(size_t workers = kDefaultWorkers);
  // The process's own, made on first use (and tried again after a failure).
  static runtime::Result<std::shared_ptr<Runner>> Default();
  // Lets the workers finish what is queued, then joins them and the timer.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const std::shared_ptr<watch::Timer>& Timer() const { return timer_; }
  using Jobs = runtime::Channel<std::function<void()>>;
  // Runs `job` on a worker; never waits.
  void Post(std::function<void()> job);
  // The workers' queue. A tail posts its steps here without holding the
  // Runner, so a step on a worker never holds its last reference (the
  // Runner cannot be destroyed, and join its threads, on one of them).
  const std::shared_ptr<Jobs>& JobQueue() const { return jobs_; }
  // The threads it runs: workers and the timer.
  size_t Threads() const { return workers_ + 1; }
  // The files its tails hold open now (a tail holds at most one).
  size_t OpenFiles() const { return open_files_->load(std::memory_order_relaxed); }
  const std::shared_ptr<std::atomic<size_t>>& OpenFilesCounter() const { return open_files_; }

 private:
  Runner() = default;
  std::shared_ptr<watch::Timer> timer_;
  // No bound (half the range: the channel adds its waiting receivers).
  std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>(SIZE_MAX / 2);
  size_t workers_ = 0;
  std::shared_ptr<std::atomic<size_t>> open_files_ = std::make_shared<std::atomic<size_t>>(0);
  // Last: the workers read the members above until they are joined.
  runtime::Supervisor tasks_;
};

// Where a tail's lines go when they do not go to Lines(): for consumers
// that run no thread per file. Called on the tail's steps, in order.
class LineSink {
 public:
  virtual ~LineSink() = default;
  enum class Offer { kTaken, kParked, kClosed };
  // Takes `line`, or keeps it with the caller (kParked) and calls `wake`
  // once, on any thread, when it may take one; kClosed when it never will
  // (the tail ends). Never waits.
  virtual Offer Put(Line& line, std::function<void()> wake) = 0;
  // The file was opened, the first time or again, and this is its
  // identity; called before Reopened and before any line of that file.
  virtual void Opened(const watch::FileId& /*id*/) {}
  // The file was opened again after a truncation or a replacement: the
  // lines that follow count their offsets from 0 in a new file.
  virtual void Reopened() {}
  // The tail has ended, with its reason (empty for none).
  virtual void Closed(const runtime::Error& reason) = 0;
};

struct Config {
  std::optional<SeekInfo> Location;                       // applied once, when the file is first opened
  bool ReOpen = false;                                    // reopen after deletion or rename; requires Follow
  bool MustExist = false;                                 // open at creation and fail when that is impossible
  bool Poll = false;                                      // the polling watcher, else the inotify watcher
  bool Pipe = false;                                      // a named pipe: no positions, no seeks
  bool Follow = false;                                    // wait for more data at the end of the file
  int MaxLineSize = 0;                                    // > 0: longer lines come in pieces of this many bytes
  bool CompleteLines = false;                             // hold a partial last line back until its line feed
  std::shared_ptr<ratelimiter::LeakyBucket> RateLimiter;  // none: no limit
  Logger Log;                                             // empty: DefaultLogger()
  std::string Encoding;                                   // character-set name; empty: detect

  // For the agent's own use:
  // > 0: a line longer than this many raw bytes is handed over in parts of
  // that size, each with its exact raw offset, so that memory stays
  // bounded whatever the file holds (0: a line is read whole).
  size_t MaxReadBytes = 0;
  std::shared_ptr<Runner> Threads;           // null: Runner::Default(); kept by the caller while the tail runs
  std::shared_ptr<LineSink> Sink;            // null: the lines go to Lines()
  watch::InotifyTracker* Tracker = nullptr;  // null: the process's (Poll clear)
  std::chrono::nanoseconds PollPeriod = watch::kPollPeriod;
  // Set: Location is a position in the file of this identity only; a
  // different file found at the first open is read from its start.
  std::optional<watch::FileId> LocationFile;
};

// The file is gone and is not to be reopened, or the tail is dying.
const runtime::Error& ErrStop();  // "tail should now stop"

// Opens a regular file for reading only (non-blocking, no controlling
// terminal). A symbolic link on the way is followed only when root or the
// owner of the file it leads to owns it: a user who owns a watched
// directory cannot make the agent read another user's file through a
// link. The links and the file's type are checked before anything is
// opened, and the opened descriptor must be the file checked: a directory,
// a FIFO or a device is never opened, whatever the path names meanwhile
// (a FIFO's open would complete a blocked writer's).
runtime::Result<int> OpenFile(const std::string& name);

class Tail {
 public:
  // Stops the tail (kills it with no reason and waits for its end).
  ~Tail();
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  const std::string& Filename() const;
  // The lines, handed over one at a time (no buffer); closed when the tail
  // ends. Unused when the settings name a Sink.
  runtime::Channel<Line>& Lines();
  // The raw position after the last line read (0 with no open file).
  runtime::Result<int64_t> Tell() const;
  // Kills the tail with no reason, waits for its end and returns the
  // recorded reason. Never call it from a Runner's thread.
  runtime::Error Stop();
  // The lifecycle handle: Dying, Wait, Err.
  watch::Tomb& Tomb();

  struct Core;

 private:
  friend runtime::Result<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config cfg);
  explicit Tail(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Starts a tail of `filename`. ReOpen without Follow ends the process
// ("cannot set ReOpen without Follow."). Fails when MustExist is set and
// the file cannot be opened, when Encoding is set to a name the IANA index
// does not hold, or when no thread can be had for it.
runtime::Result<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config cfg);

}  // namespace tail
