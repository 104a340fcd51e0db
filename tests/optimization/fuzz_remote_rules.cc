// libFuzzer target: the optimisation rules a server answers (remote
// input) through the decoder, the rule compiler and a match against an
// event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "event/event.h"
#include "optimization/rules.h"
#include "platform/logging/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetMinLevelForTest(logging::Level::kDisabled);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = optimization::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg.ok()) return 0;
  auto registry = optimization::NewAccessorRegistry();
  optimization::RegisterCommonAccessors(registry);
  auto rules = optimization::CompileRules(cfg->OptimizationRules, registry);
  if (rules.size() > cfg->OptimizationRules.size()) __builtin_trap();
  event::ECSEvent* ev = event::NewEvent();
  ev->Event->Code = 4688;
  ev->Event->Action = "executed";
  for (const auto& r : rules) {
    (void)r->Match(*ev);
    (void)optimization::RuleJSON(cfg->OptimizationRules.front());
  }
  ev->Reset();
  return 0;
}
