// Store reads as components do them at start and per request.
#include <benchmark/benchmark.h>

#include <memory>

#include "config/config.h"
#include "config/identity.h"
#include "platform/logging/log.h"

namespace {

std::unique_ptr<config::Store> Setup() {
  logging::SetMinLevelForTest(logging::Level::kDisabled);
  auto store = std::make_unique<config::Store>();
  (void)store->LoadYaml(R"(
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
  store->BindEnvironment();
  return store;
}

void BM_GetString(benchmark::State& state) {
  auto store = Setup();
  for (auto _ : state) benchmark::DoNotOptimize(store->GetString("IntakeKey"));
}
BENCHMARK(BM_GetString);

void BM_GetIntDottedWithBinding(benchmark::State& state) {
  auto store = Setup();
  for (auto _ : state) benchmark::DoNotOptimize(store->GetInt("audit.num_consumers"));
}
BENCHMARK(BM_GetIntDottedWithBinding);

void BM_GetDuration(benchmark::State& state) {
  auto store = Setup();
  for (auto _ : state) benchmark::DoNotOptimize(store->GetDuration("FlushInterval"));
}
BENCHMARK(BM_GetDuration);

void BM_ShouldRunEventCollector(benchmark::State& state) {
  auto store = Setup();
  for (auto _ : state) benchmark::DoNotOptimize(config::ShouldRunEventCollector(*store));
}
BENCHMARK(BM_ShouldRunEventCollector);

void BM_GetIntakeBatchURL(benchmark::State& state) {
  auto store = Setup();
  for (auto _ : state) benchmark::DoNotOptimize(config::IntakeBatchURL(*store));
}
BENCHMARK(BM_GetIntakeBatchURL);

void BM_HostIPs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(config::HostIPs());
}
BENCHMARK(BM_HostIPs);

void BM_ToYaml(benchmark::State& state) {
  auto store = Setup();
  for (auto _ : state) benchmark::DoNotOptimize(config::ToYaml(*store));
}
BENCHMARK(BM_ToYaml);

}  // namespace
