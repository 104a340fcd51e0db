// Process tracker lookups served from its cache (the common case: events
// of a process whose start was seen).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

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

// A process start as the enricher registers it: a new PID running an
// executable digested before (the digest cache's common case), its parent
// known. Each iteration is one "executed" event's registration.
void BM_TrackerRegisterStart(benchmark::State& state) {
  char path[] = "/tmp/tracker-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, "#!/bin/sh\n", 10) != 10) {
    state.SkipWithError("cannot write the executable");
    return;
  }
  ::close(fd);
  collectors::ProcessTrackerOptions o;
  o.agent_id = "bench";
  collectors::ProcessTracker tr(std::move(o));
  int64_t pid = 100000;
  for (auto _ : state) {
    collectors::ProcessInfo rec{.CommandLine = "/usr/bin/true run", .Executable = path, .PID = ++pid};
    rec.Parent = std::make_unique<collectors::ProcessInfo>(
        collectors::ProcessInfo{.CommandLine = "bash", .Executable = "/bin/bash", .PID = 3100});
    rec.Parent->Hashes = utils::Hashes{std::string(32, 'a'), std::string(40, 'b'), std::string(64, 'c')};
    auto stored = tr.RegisterNewProcess(std::move(rec), "2024-05-02T10:00:00.5Z");
    benchmark::DoNotOptimize(stored);
    // The process ends: its record leaves the cache, as an "end" event does.
    tr.RemoveProcess(pid - 1);
  }
  ::unlink(path);
}
BENCHMARK(BM_TrackerRegisterStart);

}  // namespace
