// Per-event cost of turning an audit event into its JSON text, by event
// kind, with the name caches warm:
//   CoalesceFormatEncode: coalesce + resolve names + format + encode, on
//     records whose fields are already parsed;
//   FromRecordText: the same plus parsing the record text;
//   FormatEncode: format + encode alone, on an event coalesced once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "libaudit/aucoalesce/cache.h"
#include "libaudit/aucoalesce/coalesce.h"
#include "sources/audit/format/format.h"
#include "support/alloc_count.h"

// Counts allocations, reported per iteration by FormatEncode.

namespace {

struct Line {
  auparse::AuditMessageType type;
  std::string text;
};

std::vector<Line> Load(const std::string& name) {
  std::ifstream in(std::filesystem::path(AUDIT_FORMAT_TESTDATA) / (name + ".log"));
  std::vector<Line> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    out.push_back({auparse::GetAuditMessageType(line.substr(5, sp - 5)).value(), line.substr(sp + 5)});
  }
  return out;
}

std::vector<std::unique_ptr<auparse::AuditMessage>> ParseAll(const std::vector<Line>& lines) {
  std::vector<std::unique_ptr<auparse::AuditMessage>> msgs;
  for (const auto& l : lines) msgs.push_back(std::move(auparse::Parse(l.type, l.text).value()));
  return msgs;
}

size_t OneEvent(std::vector<std::unique_ptr<auparse::AuditMessage>>& msgs) {
  auto ev = aucoalesce::CoalesceMessages(msgs);
  aucoalesce::ResolveIDs(ev.value());
  auto raw = audit::format(ev.value())->ToRawEvent();
  return raw.value().size();
}

void CoalesceFormatEncode(benchmark::State& state, const char* name) {
  auto msgs = ParseAll(Load(name));
  OneEvent(msgs);  // fields parsed, caches warm
  for (auto _ : state) benchmark::DoNotOptimize(OneEvent(msgs));
  state.SetItemsProcessed(state.iterations());
}

void FromRecordText(benchmark::State& state, const char* name) {
  const auto lines = Load(name);
  {
    auto warm = ParseAll(lines);
    OneEvent(warm);
  }
  for (auto _ : state) {
    auto msgs = ParseAll(lines);
    benchmark::DoNotOptimize(OneEvent(msgs));
  }
  state.SetItemsProcessed(state.iterations());
}

// The formatter's own part: an event coalesced once, then formatted and
// encoded (and its record returned to the pool) per iteration.
void FormatEncode(benchmark::State& state, const char* name) {
  auto msgs = ParseAll(Load(name));
  auto ev = aucoalesce::CoalesceMessages(msgs);
  aucoalesce::ResolveIDs(ev.value());
  const uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(audit::format(*ev)->ToRawEvent().value().size());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/iter"] =
      static_cast<double>(benchsupport::Allocations() - a0) / static_cast<double>(state.iterations());
}

#define KIND(fixture)                                         \
  BENCHMARK_CAPTURE(FormatEncode, fixture, #fixture);         \
  BENCHMARK_CAPTURE(CoalesceFormatEncode, fixture, #fixture); \
  BENCHMARK_CAPTURE(FromRecordText, fixture, #fixture);

KIND(execve_long)
KIND(execve_split)
KIND(open_read)
KIND(open_write)
KIND(connect)
KIND(rename)
KIND(unlink)
KIND(su_failed)
KIND(avc_apparmor)

}  // namespace
