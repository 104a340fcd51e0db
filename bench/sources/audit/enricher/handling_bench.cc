// Per-event cost of an audit event's handling after coalescing, on one
// thread: format, the agent's enrichers (process tracker, digests of a
// known executable), the repeat aggregator and the encoding to its JSON
// text. The event is coalesced once; each iteration gives it a new PID and
// argument, so every execution is a new process and a first event, as in
// a storm of short programs. The previous process ends (its record leaves
// the tracker), as its exit would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "libaudit/aucoalesce/cache.h"
#include "libaudit/aucoalesce/coalesce.h"
#include "sources/aggregator/aggregator.h"
#include "sources/audit/collector.h"
#include "sources/audit/enricher/enricher.h"
#include "sources/audit/format/format.h"
#include "sources/collectors/process_tracker.h"
#include "support/alloc_count.h"

namespace {

std::vector<std::unique_ptr<auparse::AuditMessage>> Load(const std::string& name) {
  std::ifstream in(std::filesystem::path(AUDIT_FORMAT_TESTDATA) / (name + ".log"));
  std::vector<std::unique_ptr<auparse::AuditMessage>> msgs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    auto type = auparse::GetAuditMessageType(line.substr(5, sp - 5)).value();
    msgs.push_back(std::move(auparse::Parse(type, line.substr(sp + 5)).value()));
  }
  return msgs;
}

void BM_HandleExecEvent(benchmark::State& state) {
  auto msgs = Load("execve_long");
  auto coalesced = aucoalesce::CoalesceMessages(msgs);
  aucoalesce::ResolveIDs(coalesced.value());
  aucoalesce::Event& a = *coalesced;
  a.Process.Exe = "/usr/bin/true";  // a program that exists: digested once, then from the cache

  collectors::ProcessTrackerOptions o;
  o.agent_id = "bench";
  collectors::ProcessTracker tracker(std::move(o));
  // The parent is known (a long-lived shell or spawner).
  collectors::ProcessInfo parent{.CommandLine = "bash", .Executable = "/usr/bin/true", .PID = 3000};
  (void)tracker.RegisterNewProcess(std::move(parent), "2023-11-14T22:00:00Z");
  auto chain = enricher::NewBaseChain(tracker, {});

  aggregator::Output out(1 << 16);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto agg = aggregator::New(ctx, std::make_shared<audit::AuditEventAggregation>(), out, 25);

  int64_t pid = 100000;
  event::RawEvent raw;
  const uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    a.Process.PID = std::to_string(++pid);
    a.Process.Args[1] = "-czf-" + a.Process.PID;
    event::ECSEvent* ev = audit::format(a);
    chain.Enrich(*ev);
    if (auto err = agg->Aggregate(ev)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    tracker.RemoveProcess(pid - 1);
    while (out.TryRecv(raw) == runtime::ChanStatus::kOk) benchmark::DoNotOptimize(raw);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/iter"] =
      static_cast<double>(benchsupport::Allocations() - a0) / static_cast<double>(state.iterations());
  cancel();
}
BENCHMARK(BM_HandleExecEvent);

}  // namespace

BENCHMARK_MAIN();
