#include "sources/ratelimiter/leaky_bucket.h"

namespace ratelimiter {

LeakyBucket::LeakyBucket(uint16_t size, std::chrono::nanoseconds leak_interval, Clock now)
    : Size(size),
      LeakInterval(leak_interval),
      Now(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {
  Lastupdate = Now();
}

void LeakyBucket::updateFill() {
  auto now = Now();
  if (Fill > 0) {
    if (LeakInterval > std::chrono::nanoseconds::zero()) {
      double elapsed = std::chrono::duration<double>(now - Lastupdate).count();
      Fill -= elapsed / std::chrono::duration<double>(LeakInterval).count();
    } else {
      Fill = 0;  // no interval: everything leaks at once
    }
    if (Fill < 0) Fill = 0;
  }
  Lastupdate = now;
}

bool LeakyBucket::Pour(uint16_t amount) {
  std::lock_guard<std::mutex> lk(mu_);
  updateFill();
  if (Fill + amount > Size) return false;
  Fill += amount;
  return true;
}

double LeakyBucket::Level() {
  std::lock_guard<std::mutex> lk(mu_);
  updateFill();
  return Fill;
}

}  // namespace ratelimiter
