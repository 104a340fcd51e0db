// Logger internals shared by the set-up code and the writers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.h"

namespace logging {

std::shared_ptr<Writer> NewStderrWriter();

namespace internal {

// At most `burst` entries per period; the period starts with the first
// entry after the previous period ended. Shared by every thread.
class BurstLimiter {
 public:
  bool Allow(std::chrono::steady_clock::time_point now);
  void Configure(bool enabled, uint32_t burst, std::chrono::steady_clock::duration period);

 private:
  std::atomic<bool> enabled_{false};
  std::mutex mu_;
  uint32_t burst_ = 0;
  uint32_t count_ = 0;
  std::chrono::steady_clock::duration period_{};
  std::chrono::steady_clock::time_point start_{};
};

BurstLimiter& Burst();
std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> Writers();
void SetWriters(std::vector<std::shared_ptr<Writer>> w);
void AppendWriter(std::shared_ptr<Writer> w);
// utc_millis: "2006-01-02T15:04:05.999Z" in UTC; else RFC 3339 local time.
void SetFormat(bool utc_millis, bool caller);
std::chrono::system_clock::time_point Now();
void SetClock(std::chrono::system_clock::time_point (*now)());
void AppendUtcMillis(std::string& out, std::chrono::system_clock::time_point tp);
void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point tp);

}  // namespace internal
}  // namespace logging
