// Cost of the two monitoring components on the agent's hot and periodic paths.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/identity.h"
#include "delivery/monitoring/duration.h"
#include "delivery/monitoring/watcher.h"
#include "event/activity.h"
#include "platform/logging/log.h"
#include "sources/monitoring/stats.h"

namespace {

// What the inactivity watcher adds to each collector event: a touch of
// the shared activity by the publishing thread (nothing is relayed), from
// one thread and from several at once.
void BM_WatcherTouch(benchmark::State& state) {
  static event::Activity activity;
  for (auto _ : state) activity.Touch();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatcherTouch)->Threads(1)->Threads(4)->UseRealTime();

// One statistics event from the real /proc, encoded.
void BM_StatsEvent(benchmark::State& state) {
  logging::SetMinLevelForTest(logging::Level::kError);
  monitoring::StatsSettings settings;
  settings.Frequency = std::chrono::seconds(60);
  auto c = monitoring::NewStatsCollector(settings);
  if (!c) {
    state.SkipWithError(c.error().what());
    return;
  }
  auto os = monitoring::GetOSInfo({});
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto raw = (*c)->StatsEventForTest(start, os)->ToRawEvent();
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_StatsEvent);

void BM_DurationRoundTrip(benchmark::State& state) {
  const auto d = std::chrono::hours(2) + std::chrono::minutes(30) + std::chrono::milliseconds(1500);
  for (auto _ : state) {
    auto text = monitoring::FormatDuration(d);
    auto back = monitoring::ParseDuration(text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_DurationRoundTrip);

}  // namespace
