// The engine of main (before) beside this tree's (after), in one run, on
// the same inputs: parse time of typical queries, a query's rows per second
// over a stand-in plugin with each row written as JSON, WHERE and JSON per
// row without the thread hand-off, and the two hostile forms main already
// parsed (a dict of many keys, a long constant IN list) at growing sizes.
// Built by compare_with_main.sh (it needs a copy of main's engine); run it
// with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true
// and read the "min" rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "compare_side.h"

namespace {

constexpr int kRows = 100000;

vqlbench::Side& SideOf(bool after) {
  static auto before = vqlbench::MakeBefore();
  static auto now = vqlbench::MakeAfter();
  return after ? *now : *before;
}

std::string BigInList(size_t bytes) {
  std::string q = "SELECT Name IN [";
  for (int i = 0; q.size() < bytes - 32; ++i) q += (i ? ", '" : "'") + std::string("proc-") + std::to_string(i) + "'";
  return q + "] AS hit FROM stand_in()";
}

std::string BigDict(size_t bytes) {
  std::string q = "SELECT dict(";
  for (int i = 0; q.size() < bytes - 32; ++i) q += (i ? ", k" : "k") + std::to_string(i) + "=Name";
  return q + ") AS d FROM stand_in()";
}

std::string BigOrChain() {
  std::string q = "SELECT * FROM stand_in() WHERE Pid = 0";
  for (int i = 1; q.size() < 64 * 1024 - 32; ++i) q += " OR Pid = " + std::to_string(i) + " AND Name != 'x'";
  return q;
}

void BM_Parse(benchmark::State& state, bool after, std::string text) {
  auto& side = SideOf(after);
  for (auto _ : state)
    if (!side.Parse(text)) state.SkipWithError("does not parse");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Evaluate(benchmark::State& state, bool after, std::string prefix) {
  auto& side = SideOf(after);
  std::string q =
      "SELECT * FROM stand_in(rows=" + std::to_string(kRows) + ", prefix='" + prefix + "') WHERE Name =~ 'x'";
  size_t bytes = 0;
  for (auto _ : state) bytes += side.Evaluate(q);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_FilterAndJSON(benchmark::State& state, bool after) {
  auto& side = SideOf(after);
  if (!side.PrepareFilter("SELECT * FROM stand_in() WHERE Name =~ 'x' AND Pid >= 0")) state.SkipWithError("parse");
  std::vector<json::Value> rows;
  for (int i = 0; i < 1000; ++i)
    rows.push_back(
        json::Value::object({{"Name", "x" + std::to_string(i)}, {"Pid", i}, {"Failed", false}, {"Error", ""}}));
  size_t bytes = 0;
  for (auto _ : state) bytes += side.FilterAndJSON(rows);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

void BM_HostileOneRow(benchmark::State& state, bool after, std::string text) {
  auto& side = SideOf(after);
  json::Value row = json::Value::object({{"Name", "proc-7"}, {"Pid", 7}});
  for (auto _ : state)
    if (!side.ParseAndEvalOneRow(text, row)) state.SkipWithError("failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Each case for both sides, one after the other.
void Pair(const std::string& name, const std::function<void(benchmark::State&, bool)>& fn,
          benchmark::TimeUnit unit = benchmark::kMicrosecond) {
  for (bool after : {false, true})
    benchmark::RegisterBenchmark((std::string(after ? "after/" : "before/") + name).c_str(),
                                 [fn, after](benchmark::State& s) { fn(s, after); })
        ->Unit(unit)
        ->UseRealTime()
        // The machine may be shared: with repetitions, the fastest run is
        // the cost least disturbed by others.
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

const bool kRegistered = [] {
  const std::pair<const char*, std::string> parses[] = {
      {"parse/select_star", "SELECT * FROM stand_in()"},
      {"parse/where_regex", "SELECT Name, Pid AS pid FROM stand_in() WHERE Name =~ 'ssh' AND Pid > 1"},
      {"parse/exec_args",
       "SELECT * FROM stand_in(prefix='/bin/sh -c id', rows=1) WHERE Name IN ['a', 'b'] AND dict(LANG='C', "
       "PATH='/usr/bin:/bin')"},
      {"parse/in_list_64k", BigInList(64 * 1024)},
      {"parse/or_chain_64k", BigOrChain()},
  };
  for (const auto& [name, text] : parses)
    Pair(name, [text = text](benchmark::State& s, bool a) { BM_Parse(s, a, text); });
  Pair(
      "evaluate_100k_rows/all_selected", [](benchmark::State& s, bool a) { BM_Evaluate(s, a, "x"); },
      benchmark::kMillisecond);
  Pair(
      "evaluate_100k_rows/none_selected", [](benchmark::State& s, bool a) { BM_Evaluate(s, a, "row"); },
      benchmark::kMillisecond);
  Pair("filter_and_json_per_row", [](benchmark::State& s, bool a) { BM_FilterAndJSON(s, a); });
  for (size_t kib : {16, 64, 256}) {
    std::string in = BigInList(kib * 1024), dict = BigDict(kib * 1024);
    Pair(
        "hostile/in_list_" + std::to_string(kib) + "k",
        [in](benchmark::State& s, bool a) { BM_HostileOneRow(s, a, in); }, benchmark::kMillisecond);
    Pair(
        "hostile/dict_" + std::to_string(kib) + "k",
        [dict](benchmark::State& s, bool a) { BM_HostileOneRow(s, a, dict); }, benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
