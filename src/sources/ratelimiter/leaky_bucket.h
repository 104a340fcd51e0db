// A leaky bucket: a capacity that fills by what is poured in and drains by
// one unit per leak interval. A tail pours one unit per line it delivers
// and pauses when the bucket is full.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ratelimiter {

struct LeakyBucket {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty bucket; `now` is the clock (tests inject theirs).
  LeakyBucket(uint16_t size, std::chrono::nanoseconds leak_interval, Clock now = nullptr);
  LeakyBucket(const LeakyBucket&) = delete;
  LeakyBucket& operator=(const LeakyBucket&) = delete;

  // Adds `amount` when it fits under Size and returns true; else leaves the
  // content as it is and returns false.
  bool Pour(uint16_t amount);
  // The content after leaking up to now.
  double Level();

  uint16_t Size;
  double Fill = 0;
  std::chrono::nanoseconds LeakInterval;
  std::chrono::steady_clock::time_point Lastupdate;
  Clock Now;

 private:
  void updateFill();
  std::mutex mu_;  // one bucket may serve several tails
};

}  // namespace ratelimiter
