// Cost of reading rule text and of building kernel rule bytes.
#include <benchmark/benchmark.h>

#include <sstream>

#include "libaudit/rule/loader.h"
#include "libaudit/rule/rule.h"
#include "platform/logging/log.h"

namespace {

void BM_BuildSyscallRule(benchmark::State& state) {
  auto r = audit::BuildRule(
      "-a always,exit -F arch=b64 -S creat -S open -S openat -S open_by_handle_at -S truncate -S ftruncate "
      "-F exit=-EACCES -F auid>=1000 -F auid!=-1 -k file_access");
  for (auto _ : state) {
    auto b = rule::Build(**r);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BuildSyscallRule);

void BM_BuildFileWatch(benchmark::State& state) {
  auto r = audit::BuildRule("-w /etc/passwd -p wa -k etcpasswd");
  for (auto _ : state) {
    auto b = rule::Build(**r);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BuildFileWatch);

// The whole built-in text: read into records and built into bytes, as a
// start-up does before sending them (logging of the few failures off).
void BM_BuiltinTextToBytes(benchmark::State& state) {
  logging::SetWritersForTest({});
  const std::string text(audit::BuiltinRules());
  size_t rules = 0;
  for (auto _ : state) {
    std::istringstream in(text);
    auto records = audit::BuildRules(in);
    rules = 0;
    for (const auto& r : records) {
      if (r->TypeOf() == rule::Type::DeleteAll) continue;
      auto b = rule::Build(*r);
      rules += b.ok();
      benchmark::DoNotOptimize(b);
    }
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BuiltinTextToBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
