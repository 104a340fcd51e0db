// Record parsing throughput: this parser (header + field map with every
// enrichment) against libauparse over the same records, plus heap
// allocations per record. libauparse is fed log lines and groups them into
// events before its fields are read; it runs twice: reading every field's
// raw text (the plain case, what this parser's map holds) and interpreting
// every field but uid/gid (whose user and group name look-ups take seconds
// per pass and which this parser does not resolve).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libaudit/auparse/corpus.h"
#include "libaudit/auparse/message.h"
#include "support/alloc_count.h"

#ifdef HAVE_LIBAUPARSE
#include <auparse.h>
#endif

namespace {

// All records of the generated events (about 9 MB with the EOE records).
const std::vector<auparse_corpus::Record>& AllRecords() {
  static const auto recs = auparse_corpus::Generate(12000);
  return recs;
}

// The records libauparse hands back (it folds EOE into the event).
const std::vector<auparse_corpus::Record>& Corpus() {
  static const auto recs = [] {
    std::vector<auparse_corpus::Record> out;
    for (const auto& r : AllRecords())
      if (r.type != 1320) out.push_back(r);
    return out;
  }();
  return recs;
}

void BM_ParseAndFields(benchmark::State& state) {
  const auto& recs = Corpus();
  size_t bytes = 0;
  for (const auto& r : recs) bytes += r.text.size();
  uint64_t allocs = 0, fields = 0;
  for (auto _ : state) {
    uint64_t before = benchsupport::Allocations();
    for (const auto& r : recs) {
      auto m = auparse::Parse(r.type, r.text);
      if (!m.ok()) state.SkipWithError("parse failed");
      auto d = (*m)->Data();
      if (!d.ok()) {
        state.SkipWithError(d.error().what());
        return;
      }
      for (const auto& f : **d) {
        benchmark::DoNotOptimize(f.value.data());
        ++fields;
      }
    }
    allocs += benchsupport::Allocations() - before;
  }
  double n = static_cast<double>(state.iterations()) * static_cast<double>(recs.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["allocs_per_record"] = static_cast<double>(allocs) / n;
  state.counters["fields_per_record"] = static_cast<double>(fields) / n;
  state.counters["records"] = static_cast<double>(recs.size());
}
BENCHMARK(BM_ParseAndFields)->Unit(benchmark::kMillisecond);

#ifdef HAVE_LIBAUPARSE
struct AuCounts {
  uint64_t records = 0, fields = 0;
  bool interpret = false;  // interpret fields (uid/gid read raw); else raw texts only
};

// The streaming interface audit dispatcher plugins use: records are fed as
// log lines and each complete event comes back through the callback.
void OnEvent(auparse_state_t* au, auparse_cb_event_t type, void* user) {
  if (type != AUPARSE_CB_EVENT_READY) return;
  auto* c = static_cast<AuCounts*>(user);
  if (auparse_first_record(au) <= 0) return;
  do {
    ++c->records;
    if (auparse_first_field(au) <= 0) continue;
    bool first = true;
    do {
      const char* name = auparse_get_field_name(au);
      benchmark::DoNotOptimize(name);
      if (!c->interpret) {
        benchmark::DoNotOptimize(auparse_get_field_str(au));
      } else {
        int t = auparse_get_field_type(au);
        if (t == AUPARSE_TYPE_UID || t == AUPARSE_TYPE_GID) {
          benchmark::DoNotOptimize(auparse_get_field_str(au));
        } else {
          benchmark::DoNotOptimize(auparse_interpret_field(au));
        }
      }
      // libauparse gives the record type as a first field "type"; this
      // parser keeps it in the header, so it is not counted.
      if (!(first && name && std::strcmp(name, "type") == 0)) ++c->fields;
      first = false;
    } while (auparse_next_field(au) > 0);
  } while (auparse_next_record(au) > 0);
}

void BM_Libauparse(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const auto& r : AllRecords()) lines.push_back("type=" + r.type_name + " msg=" + r.text + "\n");
  AuCounts c;
  c.interpret = state.range(0) != 0;
  // No allocation count here: libauparse allocates with malloc, which the
  // allocation count (operator new only) does not see.
  for (auto _ : state) {
    auparse_state_t* au = auparse_init(AUSOURCE_FEED, nullptr);
    if (!au) {
      state.SkipWithError("auparse_init failed");
      return;
    }
    auparse_add_callback(au, OnEvent, &c, nullptr);
    for (const auto& l : lines) auparse_feed(au, l.data(), l.size());
    auparse_flush_feed(au);
    auparse_destroy(au);
  }
  state.SetItemsProcessed(static_cast<int64_t>(c.records));
  state.counters["fields_per_record"] = static_cast<double>(c.fields) / static_cast<double>(c.records);
  state.counters["records_seen_per_iter"] = static_cast<double>(c.records) / static_cast<double>(state.iterations());
}
// Arg 0: plain (raw field texts); arg 1: interpreted, uid/gid read raw.
BENCHMARK(BM_Libauparse)->ArgName("interpreted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
