// Process tracker lookups served from its cache (the common case: events
// of a process whose start was seen).
#include <benchmark/benchmark.h>

#include "sources/collectors/process_tracker.h"

namespace {

void BM_TrackerHit(benchmark::State& state) {
  collectors::ProcessTrackerOptions o;
  o.agent_id = "bench";
  collectors::ProcessTracker tr(std::move(o));
  collectors::ProcessInfo rec{
      .CommandLine = "/usr/sbin/nginx -g daemon off;", .Executable = "", .PID = 4242, .CWD = "/"};
  rec.Parent = std::make_unique<collectors::ProcessInfo>(
      collectors::ProcessInfo{.CommandLine = "/sbin/init", .Executable = "/sbin/init", .PID = 1});
  tr.RegisterNewProcess(rec, "2024-05-02T10:00:00.5Z");
  for (auto _ : state) {
    auto r = tr.GetProcessInfo(4242, false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TrackerHit)->ThreadRange(1, 4);

void BM_TrackerExists(benchmark::State& state) {
  collectors::ProcessTrackerOptions o;
  o.agent_id = "bench";
  collectors::ProcessTracker tr(std::move(o));
  tr.RegisterNewProcess(collectors::ProcessInfo{.PID = 4242}, "2024-05-02T10:00:00.5Z");
  for (auto _ : state) benchmark::DoNotOptimize(tr.ProcessExists(4242));
}
BENCHMARK(BM_TrackerExists);

// The GUID of a process start (one name-based UUID per "executed" event).
void BM_TrackerProcessGUID(benchmark::State& state) {
  collectors::ProcessTrackerOptions o;
  o.agent_id = "bench";
  collectors::ProcessTracker tr(std::move(o));
  int64_t pid = 1;
  for (auto _ : state) benchmark::DoNotOptimize(tr.ProcessGUID(++pid, "2024-05-02T10:00:00.5Z"));
}
BENCHMARK(BM_TrackerProcessGUID);

}  // namespace
