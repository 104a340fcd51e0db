// Test helpers: fixed clocks (the captured output is testsupport::LogCapture).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging/internal.h"
#include "platform/logging/log.h"
#include "support/log_capture.h"

namespace logging_test {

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
