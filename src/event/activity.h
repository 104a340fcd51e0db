// When a source last published an event, and how many it published: what
// the inactivity watcher checks from its own timer, so that no event has
// to pass through it. Touched by every publisher, read by the watcher.
#pragma once

#include <atomic>
#include <cstdint>

#include "kit/runtime/context.h"

namespace event {

class Activity {
 public:
  // Notes `n` events published now.
  void Touch(uint64_t n = 1) noexcept {
    count_.fetch_add(n, std::memory_order_relaxed);
    const int64_t now = runtime::SteadyClock::now().time_since_epoch().count();
    // Publishers on several threads may store out of order: keep the latest.
    int64_t last = last_.load(std::memory_order_relaxed);
    while (now > last &&
           !last_.compare_exchange_weak(last, now, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  // Events noted so far.
  uint64_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

  // The time of the latest event, or nothing before the first.
  bool Last(runtime::TimePoint& out) const noexcept {
    const int64_t last = last_.load(std::memory_order_acquire);
    if (last == kNever) return false;
    out = runtime::TimePoint(runtime::SteadyClock::duration(last));
    return true;
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> last_{kNever};
};

}  // namespace event
