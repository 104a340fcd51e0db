// One thread that runs short callbacks at their times: every poller and
// every pause of the followed files of one owner shares it, so the number
// of threads does not grow with the number of files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/supervisor.h"

namespace watch {

class Timer {
 public:
  using Id = uint64_t;

  // Times are rounded up to a multiple of `slot`, so that callbacks due
  // close together run in one wake-up: with a period that is a multiple of
  // the slot, every poll after the first keeps its period exactly, and the
  // thread wakes at most once per slot however many files it polls.
  static constexpr std::chrono::milliseconds kDefaultSlot{50};

  // Starts the timer's thread; an error when the system cannot make it.
  static runtime::Result<std::shared_ptr<Timer>> Start(std::chrono::nanoseconds slot = kDefaultSlot);
  // Stops the thread; callbacks not yet run are dropped.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `fn` once on the timer's thread at `when` (rounded up to the
  // slot). `fn` must be short and must not wait for other threads.
  Id At(runtime::TimePoint when, std::function<void()> fn);
  Id After(std::chrono::nanoseconds d, std::function<void()> fn) { return At(runtime::SteadyClock::now() + d, fn); }
  // Runs `fn` at `first` and then every `period` after the time it was
  // due, as long as it returns true: a poller keeps one entry for its
  // life, nothing is made again for each run.
  Id Every(runtime::TimePoint first, std::chrono::nanoseconds period, std::function<bool()> fn);
  // Drops a callback. When it is running right now on the timer's
  // thread, waits until it has returned (except on that thread), so that
  // nothing it uses is freed under it; it does not run again.
  void Cancel(Id id);

  // The time `when` rounds up to.
  runtime::TimePoint Round(runtime::TimePoint when) const;
  size_t PendingForTest() const;
  // Wake-ups of the thread that ran at least one callback.
  uint64_t WakeupsForTest() const;

 private:
  explicit Timer(std::chrono::nanoseconds slot);
  void Loop();

  struct Entry {
    std::function<bool()> fn;
    std::chrono::nanoseconds period{0};  // 0: once
    runtime::TimePoint due;
    bool in_batch = false;   // being run by the thread, without the lock
    bool cancelled = false;  // cancelled while in a batch
  };
  Id Add(runtime::TimePoint when, std::chrono::nanoseconds period, std::function<bool()> fn);

  const std::chrono::nanoseconds slot_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // the thread's wait
  std::condition_variable done_cv_;  // Cancel's wait for a running batch
  // The ids due in each slot; a cancelled id stays until its slot comes
  // and is passed over then.
  std::map<runtime::TimePoint, std::vector<Id>> slots_;
  std::unordered_map<Id, Entry> entries_;  // references stay valid: a batch runs them unlocked
  Id next_id_ = 1;
  uint64_t batches_ = 0;  // batches run so far
  uint64_t wakeups_ = 0;
  bool stop_ = false;
  // Last: its thread reads the members above until it is joined.
  runtime::Supervisor tasks_;
};

}  // namespace watch
