// Cost of the two monitoring components on the agent's hot and periodic paths.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/identity.h"
#include "delivery/monitoring/duration.h"
#include "delivery/monitoring/watcher.h"
#include "platform/logging/log.h"
#include "sources/monitoring/stats.h"

namespace {

// Every collector event crosses the watcher: producer -> hand-off queue ->
// watcher -> events queue -> consumer (this thread).
void BM_WatcherForward(benchmark::State& state) {
  logging::SetMinLevelForTest(logging::Level::kError);
  char dir[] = "/tmp/monitoring-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  config::SetDirsForTest({dir, dir, dir, dir, dir, ""});
  monitoring::EventQueue in(0), out(100);
  auto w = monitoring::NewEventsWatcher(monitoring::EventsWatcherSettings{std::chrono::hours(1), dir}, in, nullptr);
  std::thread watcher([&] { (void)w->Run(runtime::Context(), out); });
  const std::string payload(600, 'x');  // a typical audit event's size
  const int64_t total = state.max_iterations;
  std::thread producer([&] {
    for (int64_t i = 0; i < total; ++i) in.Send(event::RawEvent(payload));
  });
  for (auto _ : state) {
    event::RawEvent ev;
    out.Recv(ev);
    benchmark::DoNotOptimize(ev);
  }
  producer.join();
  in.Close();
  watcher.join();
  state.SetItemsProcessed(state.iterations());
  std::string cmd = std::string("rm -rf ") + dir;
  (void)::system(cmd.c_str());
}
BENCHMARK(BM_WatcherForward)->UseRealTime();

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
