#include "kit/runtime/backoff.h"

#include <algorithm>
#include <random>

namespace runtime {

namespace {
double DefaultRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}
}  // namespace

ExponentialBackOff::ExponentialBackOff() : ExponentialBackOff(Settings{}) {}

ExponentialBackOff::ExponentialBackOff(Settings s) : s_(std::move(s)) { Reset(); }

TimePoint ExponentialBackOff::Now() const { return s_.now ? s_.now() : SteadyClock::now(); }

void ExponentialBackOff::Reset() {
  current_ = s_.initial_interval;
  start_ = Now();
}

Duration ExponentialBackOff::ElapsedTime() const { return Now() - start_; }

Duration ExponentialBackOff::NextBackOff() {
  Duration elapsed = ElapsedTime();
  double r = s_.random ? s_.random() : DefaultRandom();
  double interval = static_cast<double>(current_.count());
  double delta = s_.randomization_factor * interval;
  double lo = interval - delta;
  double hi = interval + delta;
  // Uniform over [lo, hi]: every value in the range is equally likely.
  Duration next(static_cast<Duration::rep>(lo + r * (hi - lo + 1)));
  // Grow the interval, capped so it never passes the maximum.
  if (static_cast<double>(current_.count()) >= static_cast<double>(s_.max_interval.count()) / s_.multiplier) {
    current_ = s_.max_interval;
  } else {
    current_ = Duration(static_cast<Duration::rep>(static_cast<double>(current_.count()) * s_.multiplier));
  }
  if (s_.max_elapsed_time != Duration::zero() && elapsed + next > s_.max_elapsed_time) return kStop;
  return next;
}

bool WaitBackOff(const Context& ctx, ExponentialBackOff& b) {
  Duration d = b.NextBackOff();
  if (d == ExponentialBackOff::kStop) return false;
  return SleepFor(ctx, d);
}

}  // namespace runtime
