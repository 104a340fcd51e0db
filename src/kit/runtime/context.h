// Cancellation contexts: a tree of cancellation scopes with deadlines.
//
// A Context is a cheap handle (shared pointer). Cancelling a context
// cancels all its children; a child never cancels its parent. Waits on a
// context wake at once on cancellation, so every delay in the agent can be
// interrupted by a stop request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kit/runtime/error.h"

namespace runtime {

using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using TimePoint = SteadyClock::time_point;

// Sentinels returned by Context::Err().
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // False for the background context, which can never end.
  bool CanCancel() const { return s_ != nullptr; }
  // Canceled(), DeadlineExceeded(), or an empty error while not done.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or the time is reached.
  // Returns true when the context is done.
  bool WaitUntil(TimePoint until) const;
  bool WaitFor(Duration d) const { return WaitUntil(SteadyClock::now() + d); }

  // Runs `cb` once when the context is cancelled: at once on this thread
  // when it already is, else on the cancelling thread. Callbacks must be
  // short and must not block. Returns an id for RemoveCallback (0 when
  // the callback already ran).
  uint64_t OnCancel(std::function<void()> cb) const;
  // Removes a callback that has not run yet. Returns false when it has
  // already run or is running.
  bool RemoveCallback(uint64_t id) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, TimePoint);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Cancels its context when called; safe to call many times and from any
// thread. Does not cancel on destruction: the owner decides.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

// Calls its CancelFunc when it goes out of scope, however the scope ends
// (a return, a throw): for a context that must not outlive a call.
class CancelOnReturn {
 public:
  explicit CancelOnReturn(CancelFunc f) : f_(std::move(f)) {}
  ~CancelOnReturn() { f_(); }
  CancelOnReturn(const CancelOnReturn&) = delete;
  CancelOnReturn& operator=(const CancelOnReturn&) = delete;

 private:
  CancelFunc f_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, SteadyClock::now() + d);
}

// Sleeps for `d` unless the context ends first. Returns false when the
// context ended (the caller should stop).
bool SleepFor(const Context& ctx, Duration d);

}  // namespace runtime
