// Logger internals shared by the set-up code and the writers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging/log.h"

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
std::chrono::steady_clock::time_point BurstNow();
void SetBurstClock(std::chrono::steady_clock::time_point (*now)());

// The outputs in force, read once per entry.
std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> Writers();
// Sets the process's output list and makes it the outputs in force.
void SetWriters(std::vector<std::shared_ptr<Writer>> w);
// Appends to the process's output list and makes it the outputs in force.
void AppendWriter(std::shared_ptr<Writer> w);
// Puts the initial standard-error output back (the list is emptied).
void ResetWriters();
// utc_millis: "2006-01-02T15:04:05.999Z" in UTC; else RFC 3339 local time.
void SetFormat(bool utc_millis, bool caller);
std::chrono::system_clock::time_point Now();
void SetClock(std::chrono::system_clock::time_point (*now)());
void AppendUtcMillis(std::string& out, std::chrono::system_clock::time_point tp);
void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point tp);

// Creates `dir` and its missing parents with `mode`.
runtime::Error MkdirAll(const std::string& dir, unsigned mode);

// The steps of the set-up once the outputs are built: level, UTC
// time layout, caller field, the outputs appended in order (file, then
// console), the burst limit above debug, and the report of a file output
// that could not be set up.
struct Setup {
  Level level = Level::kInfo;
  std::shared_ptr<Writer> file;     // null: no file output
  std::shared_ptr<Writer> console;  // null: no console output
  runtime::Error file_error;        // logged once the outputs are in place
};
void ApplySetup(const Setup& s);

inline constexpr uint32_t kBurstEntries = 100;
inline constexpr std::chrono::seconds kBurstPeriod{600};

}  // namespace internal
}  // namespace logging
