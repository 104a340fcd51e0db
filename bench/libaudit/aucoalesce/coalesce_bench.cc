// Coalescing cost per event over the generated corpus (execve, openat,
// connect, user authentication and login events), with heap allocations
// per event:
//   BM_Coalesce: records whose fields are already parsed;
//   BM_ParseAndCoalesce: the same from the record texts (header, fields,
//     coalescing), as the collector does for each event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "libaudit/aucoalesce/coalesce.h"
#include "libaudit/auparse/corpus.h"
#include "support/alloc_count.h"

namespace {

using Records = std::vector<std::unique_ptr<auparse::AuditMessage>>;

// The corpus records grouped by event (serial), EOE records included.
const std::vector<std::vector<auparse_corpus::Record>>& Events() {
  static const auto events = [] {
    std::vector<std::vector<auparse_corpus::Record>> out;
    std::string serial;
    for (const auto& r : auparse_corpus::Generate(2000)) {
      // "audit(SECONDS.MILLIS:SERIAL): ..."
      const size_t colon = r.text.find(':'), close = r.text.find(')');
      std::string s = r.text.substr(colon + 1, close - colon - 1);
      if (out.empty() || s != serial) out.emplace_back();
      out.back().push_back(r);
      serial = std::move(s);
    }
    return out;
  }();
  return events;
}

Records ParseEvent(const std::vector<auparse_corpus::Record>& recs) {
  Records msgs;
  msgs.reserve(recs.size());
  for (const auto& r : recs) msgs.push_back(std::move(auparse::Parse(r.type, r.text).value()));
  return msgs;
}

void Report(benchmark::State& state, uint64_t allocs, size_t events) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(events);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / n;
  state.counters["events"] = static_cast<double>(events);
}

void BM_Coalesce(benchmark::State& state) {
  std::vector<Records> parsed;
  for (const auto& ev : Events()) {
    parsed.push_back(ParseEvent(ev));
    if (!aucoalesce::CoalesceMessages(parsed.back()).ok()) state.SkipWithError("coalesce failed");  // fields built
  }
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = benchsupport::Allocations();
    for (const auto& msgs : parsed) {
      auto e = aucoalesce::CoalesceMessages(msgs);
      benchmark::DoNotOptimize(e);
    }
    allocs += benchsupport::Allocations() - before;
  }
  Report(state, allocs, parsed.size());
}
BENCHMARK(BM_Coalesce)->Unit(benchmark::kMillisecond);

void BM_ParseAndCoalesce(benchmark::State& state) {
  const auto& events = Events();
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = benchsupport::Allocations();
    for (const auto& ev : events) {
      Records msgs = ParseEvent(ev);
      auto e = aucoalesce::CoalesceMessages(msgs);
      benchmark::DoNotOptimize(e);
    }
    allocs += benchsupport::Allocations() - before;
  }
  Report(state, allocs, events.size());
}
BENCHMARK(BM_ParseAndCoalesce)->Unit(benchmark::kMillisecond);

}  // namespace
