#include "kit/runtime/ticker.h"

namespace runtime {

Ticker::Ticker(Duration period, TimePoint start) : period_(period), next_(start + period) {}

TimePoint Ticker::Next() const {
  std::lock_guard<std::mutex> lk(mu_);
  return next_;
}

Duration Ticker::Period() const {
  std::lock_guard<std::mutex> lk(mu_);
  return period_;
}

bool Ticker::Fire(TimePoint now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (now < next_) return false;
  // The pending tick is consumed; ticks that fell due meanwhile were
  // dropped, so the next one is the first scheduled after now.
  if (period_ <= Duration::zero()) {
    next_ = now;
    return true;
  }
  auto behind = (now - next_) / period_;
  next_ += period_ * (behind + 1);
  return true;
}

void Ticker::Reset(Duration period, TimePoint from) {
  std::lock_guard<std::mutex> lk(mu_);
  period_ = period;
  next_ = from + period;
}

bool Ticker::Wait(const Context& ctx) {
  for (;;) {
    TimePoint n = Next();
    if (ctx.WaitUntil(n)) return false;
    if (Fire()) return true;
  }
}

}  // namespace runtime
