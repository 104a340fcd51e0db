// The time source of the poller, the result sender and the certificate
// refresh: the steady clock in the agent, a clock of the test's own in
// tests (so that no test waits for seconds).
#pragma once

#include <memory>

#include "kit/runtime/context.h"

namespace cnc {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual runtime::TimePoint Now() = 0;
  // Waits until `t` or the end of `ctx`; true when the context ended.
  virtual bool WaitUntil(const runtime::Context& ctx, runtime::TimePoint t) = 0;
};

// The steady clock; waits are the context's own.
std::shared_ptr<Clock> SystemClock();

}  // namespace cnc
