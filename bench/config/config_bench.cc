// Store reads as components do them at start and per request.
#include <benchmark/benchmark.h>

#include "config/config.h"
#include "config/identity.h"
#include "platform/logging/log.h"

namespace {

void Setup() {
  logging::testing::SetMinLevel(logging::Level::kDisabled);
  config::testing::Reset();
  (void)config::testing::LoadYaml(R"(
IntakeKey: 0123456789abcdef
Region: usea
Roles: [event-collector, playbook-runner]
FlushInterval: 5s
audit:
  num_consumers: 200
  event_buffer_size: 16384
LogFiles:
  - FilePath: /var/log/*.log
    IntakeKey: k
)");
  config::BindEnvironment();
}

void BM_GetString(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(config::GetString("IntakeKey"));
}
BENCHMARK(BM_GetString);

void BM_GetIntDottedWithBinding(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(config::GetInt("audit.num_consumers"));
}
BENCHMARK(BM_GetIntDottedWithBinding);

void BM_GetDuration(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(config::GetDuration("FlushInterval"));
}
BENCHMARK(BM_GetDuration);

void BM_ShouldRunEventCollector(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(config::ShouldRunEventCollector());
}
BENCHMARK(BM_ShouldRunEventCollector);

void BM_GetIntakeBatchURL(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(config::GetIntakeBatchURL());
}
BENCHMARK(BM_GetIntakeBatchURL);

void BM_HostIPs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(config::HostIPs());
}
BENCHMARK(BM_HostIPs);

void BM_ToYaml(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(config::ToYaml());
}
BENCHMARK(BM_ToYaml);

}  // namespace
