// Bounded waits for tests: a state the test waits for is looked at again
// and again until it holds or the bound passes, so a slow machine only
// makes the test slower, and a fault ends it at the bound.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Whether `pred` came to hold within `bound`, looked at every `step`.
template <typename Pred>
bool WaitFor(Pred&& pred, std::chrono::nanoseconds bound = std::chrono::seconds(20),
             std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Whether `pred` held all through `window`, looked at every `step`: for
// what must not happen.
template <typename Pred>
bool HoldsFor(Pred&& pred, std::chrono::nanoseconds window,
              std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < until) {
    if (!pred()) return false;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace testsupport
