#include "cnc/clock.h"

namespace cnc {
namespace {

class Steady : public Clock {
 public:
  runtime::TimePoint Now() override { return runtime::SteadyClock::now(); }
  bool WaitUntil(const runtime::Context& ctx, runtime::TimePoint t) override { return ctx.WaitUntil(t); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
  return clock;
}

}  // namespace cnc
