// Test helpers: an output that keeps its lines, and fixed clocks.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging/internal.h"
#include "platform/logging/log.h"

namespace logging_test {

class CaptureWriter : public logging::Writer {
 public:
  void Write(logging::Level level, std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
    levels_.push_back(level);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  std::vector<logging::Level> levels() {
    std::lock_guard<std::mutex> lk(mu_);
    return levels_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<logging::Level> levels_;
};

// Wall clock for entry times.
inline std::chrono::system_clock::time_point g_wall;
inline std::chrono::system_clock::time_point WallNow() { return g_wall; }
// Steady clock for the burst limit.
inline std::chrono::steady_clock::time_point g_steady{std::chrono::hours(1000)};
inline std::chrono::steady_clock::time_point SteadyNow() { return g_steady; }

// 2024-05-06T07:08:09 UTC plus `ms` milliseconds.
inline std::chrono::system_clock::time_point At(int64_t ms = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714979289)) + std::chrono::milliseconds(ms);
}

}  // namespace logging_test
