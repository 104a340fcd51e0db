// Exponential back-off with jitter, a maximum interval and a maximum total
// time. The clock and the random source can be injected for tests.
#pragma once

#include <functional>

#include "kit/runtime/context.h"

namespace runtime {

class ExponentialBackOff {
 public:
  // Returned by NextBackOff when no further retry should happen.
  static constexpr Duration kStop = Duration(-1);

  struct Settings {
    Duration initial_interval = std::chrono::milliseconds(500);
    double randomization_factor = 0.5;
    double multiplier = 1.5;
    Duration max_interval = std::chrono::seconds(60);
    // Zero means retry for ever.
    Duration max_elapsed_time = std::chrono::minutes(15);
    std::function<TimePoint()> now;  // default: steady clock
    std::function<double()> random;  // uniform in [0, 1); default: a PRNG
  };

  ExponentialBackOff();
  explicit ExponentialBackOff(Settings s);

  // The next wait, or kStop once the elapsed time would pass the maximum.
  Duration NextBackOff();
  // Back to the initial interval; the elapsed time restarts.
  void Reset();
  Duration ElapsedTime() const;
  Duration CurrentInterval() const { return current_; }
  const Settings& settings() const { return s_; }

 private:
  TimePoint Now() const;
  Settings s_;
  Duration current_;
  TimePoint start_;
};

// Waits for the next back-off interval. Returns false when the back-off is
// exhausted or the context ended (the caller stops retrying).
bool WaitBackOff(const Context& ctx, ExponentialBackOff& b);

}  // namespace runtime
