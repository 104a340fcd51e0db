// Ticker: periodic ticks that hold at most one pending tick, like a timer
// channel with a buffer of one. Missed ticks are dropped, never queued.
#pragma once

#include <mutex>

#include "kit/runtime/context.h"

namespace runtime {

class Ticker {
 public:
  explicit Ticker(Duration period, TimePoint start = SteadyClock::now());

  // Waits for the next tick; false when the context ended first.
  bool Wait(const Context& ctx);
  // The time of the pending or next tick (use as a receive deadline).
  TimePoint Next() const;
  // When a tick is due at `now`, consumes it and returns true.
  bool Fire(TimePoint now = SteadyClock::now());
  // Restarts the period from `from`.
  void Reset(Duration period, TimePoint from = SteadyClock::now());
  Duration Period() const;

 private:
  mutable std::mutex mu_;
  Duration period_;
  TimePoint next_;
};

}  // namespace runtime
