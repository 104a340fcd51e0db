// Store reads as components do them at start and per request, and the
// reading of a configuration file's YAML.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "config/identity.h"
#include "config/yaml_value.h"
#include "kit/yamltree/tree.h"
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

// A configuration as an operator writes one.
const char kTypicalConfig[] = R"(
IntakeKey: 0123456789abcdef
Roles: [event-collector, playbook-runner]
FlushInterval: 5s
audit:
  num_consumers: 200
  event_buffer_size: 16384
  rules: |
    -w /etc/passwd -p wa -k identity
    -a always,exit -F arch=b64 -S execve -k exec
LogFiles:
  - FilePath: /var/log/*.log
    IntakeKey: k
  - FilePath: /var/log/app/*.log
    IntakeKey: k2
rule: &r {field: process.name, operator: eq, value: sshd}
OptimizationRules:
  - {uuid: u1, filters: [*r], action: ignore}
  - {uuid: u2, filters: [*r, {field: user.id, operator: eq, value: 0}], action: ignore}
)";

// 500 bytes that stand for 10^9 nodes once aliases are followed.
std::string FanOut() {
  std::string doc = "l0: &l0 [lol]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) doc += ", " + prev;
    doc += "]\n";
  }
  return doc;
}

// The same document three ways: yaml-cpp's parse alone, the parse with
// the shared walk's check (yamltree::Load), and the configuration's whole
// read into values (config::yaml::Parse). The fan-out document is refused
// by the last two.
void BM_YamlParseOnly(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(doc));
}
void BM_YamlLoadChecked(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(yamltree::Load(doc));
}
void BM_YamlConfigParse(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(config::yaml::Parse(doc, true));
}
BENCHMARK_CAPTURE(BM_YamlParseOnly, typical, std::string(kTypicalConfig));
BENCHMARK_CAPTURE(BM_YamlLoadChecked, typical, std::string(kTypicalConfig));
BENCHMARK_CAPTURE(BM_YamlConfigParse, typical, std::string(kTypicalConfig));
BENCHMARK_CAPTURE(BM_YamlParseOnly, fan_out, FanOut());
BENCHMARK_CAPTURE(BM_YamlLoadChecked, fan_out, FanOut());
BENCHMARK_CAPTURE(BM_YamlConfigParse, fan_out, FanOut())->Unit(benchmark::kMillisecond);

}  // namespace
