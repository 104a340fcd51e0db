// ShouldIgnore per event: no rules; 10 rules of 2 filters on direct paths;
// 10 rules of 2 filters on general paths (nested records, map entries).
// In the rule sets every rule's first filter matches and its second does
// not, so each event reads and compares all 20 filters and is kept.
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include "config/config.h"
#include "optimization/fixture.h"
#include "optimization/ignorer.h"
#include "platform/logging/log.h"

namespace {

std::shared_ptr<optimization::EventIgnorer> Make(const std::string& rules_json) {
  // The engine reads its store at every load: each one lives as long as
  // the benchmark program.
  static std::deque<config::Store> stores;
  config::Store& store = stores.emplace_back();
  logging::SetMinLevelForTest(logging::Level::kWarn);
  if (!rules_json.empty()) store.Set("OptimizationRules", config::Value::parse(rules_json));
  return optimization::NewEventIgnorer(optimization::IgnorerSettings::From(store));
}

std::string DirectRules() {
  std::string out = "[";
  for (int i = 0; i < 10; ++i) {
    if (i) out += ',';
    out += R"({"uuid":"d)" + std::to_string(i) + R"(","action":1,"filters":[)";
    if (i % 2 == 0) {
      out += R"({"field":"event.code","operator":"==","value":4624},)";
      out += R"({"field":"process.executable","operator":"==","value":"/bin/x)" + std::to_string(i) + R"("}]})";
    } else {
      out += R"({"field":"user.name","operator":"==","value":"alice"},)";
      out += R"({"field":"event.action","operator":"contains","value":"nope)" + std::to_string(i) + R"("}]})";
    }
  }
  return out + "]";
}

std::string GeneralRules() {
  std::string out = "[";
  for (int i = 0; i < 10; ++i) {
    if (i) out += ',';
    out += R"({"uuid":"g)" + std::to_string(i) + R"(","action":1,"filters":[)";
    switch (i % 3) {
      case 0:
        out += R"({"field":"process.parent.name","operator":"==","value":"bash"},)";
        out += R"({"field":"action.properties.user","operator":"==","value":"u)" + std::to_string(i) + R"("}]})";
        break;
      case 1:
        out += R"({"field":"container.labels.app","operator":"==","value":"web"},)";
        out += R"({"field":"process.pid","operator":">","value":100000}]})";
        break;
      default:
        out += R"({"field":"queltaio.sourceprocess.name","operator":"==","value":"sshd"},)";
        out += R"({"field":"network.direction","operator":"==","value":"ingress"}]})";
        break;
    }
  }
  return out + "]";
}

void Run(benchmark::State& state, const std::shared_ptr<optimization::EventIgnorer>& ig) {
  auto ev = optimization::testutil::MakeEvent();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ig->ShouldIgnore(*ev));
  }
  state.SetItemsProcessed(state.iterations());
}

std::shared_ptr<optimization::EventIgnorer> g_none, g_direct, g_general;

void BM_ShouldIgnore_NoRules(benchmark::State& state) { Run(state, g_none); }
void BM_ShouldIgnore_10Rules_Direct(benchmark::State& state) {
  if (g_direct->RuleCount() != 10) state.SkipWithError("rules did not compile");
  Run(state, g_direct);
}
void BM_ShouldIgnore_10Rules_General(benchmark::State& state) {
  if (g_general->RuleCount() != 10) state.SkipWithError("rules did not compile");
  Run(state, g_general);
}

// The same while another thread replaces the rule list without pause.
void BM_ShouldIgnore_10Rules_General_DuringRefreshes(benchmark::State& state) {
  auto ig = Make(GeneralRules());
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    while (!stop.load(std::memory_order_relaxed)) ig->RefreshRules(runtime::Context::Background());
  });
  Run(state, ig);
  stop.store(true);
  refresher.join();
}

// Setup runs before the threads start, so multi-threaded runs share one engine.
void SetupAll(const benchmark::State&) {
  if (!g_none) g_none = Make("");
  if (!g_direct) g_direct = Make(DirectRules());
  if (!g_general) g_general = Make(GeneralRules());
}

}  // namespace

BENCHMARK(BM_ShouldIgnore_NoRules)->Setup(SetupAll)->ThreadRange(1, 4);
BENCHMARK(BM_ShouldIgnore_10Rules_Direct)->Setup(SetupAll)->ThreadRange(1, 4);
BENCHMARK(BM_ShouldIgnore_10Rules_General)->Setup(SetupAll)->ThreadRange(1, 4);
BENCHMARK(BM_ShouldIgnore_10Rules_General_DuringRefreshes);
