// The engine of main (before) beside this tree's (after), in one run, on
// the same inputs: parse time of typical queries, a query's rows per second
// over a stand-in plugin with each row written as JSON, WHERE and JSON per
// row without the thread hand-off, the two hostile forms main already
// parsed (a dict of many keys, a long constant IN list) at growing sizes,
// and whole texts of 1 MiB and queries that reach a limit.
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

// A whole query text run to its end (its rows, or its error row).
void BM_RunText(benchmark::State& state, bool after, std::string text) {
  auto& side = SideOf(after);
  size_t rows = 0;
  for (auto _ : state) rows += side.Run(text).rows;
  benchmark::DoNotOptimize(rows);
}

// Repeats `piece(i)` after `head` until the text is about 1 MiB, then `tail`.
template <typename Piece>
std::string Fill(std::string head, Piece piece, const std::string& tail) {
  for (int i = 0; head.size() + tail.size() < (1 << 20) - 64; ++i) head += piece(i);
  return head + tail;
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
        // The evaluation runs on a thread of its own: the CPU column is
        // the whole process's.
        ->MeasureProcessCPUTime()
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
  // Rows that a query keeps or reads again, 50,000 of them (within main's
  // cap of 100,000 rows held): the cost per row of sorting, grouping, a
  // stored LET read back, and an inner query's rows.
  const std::pair<const char*, std::string> kept[] = {
      {"rows_50k/order_by", "SELECT _value, str(str=_value) AS S FROM range(end=50000) ORDER BY S DESC"},
      {"rows_50k/group_by_into_100", "SELECT str(str=_value)[-2:] AS K, count() AS C FROM range(end=50000) GROUP BY K"},
      {"rows_50k/group_by_distinct", "SELECT _value AS K, count() AS C FROM range(end=50000) GROUP BY K"},
      {"rows_50k/stored_let_read_twice",
       "LET x <= SELECT _value, str(str=_value) AS S FROM range(end=50000) SELECT * FROM x SELECT * FROM x"},
      {"rows_50k/inner_query", "SELECT * FROM foreach(row=[1], query={SELECT _value FROM range(end=50000)})"},
      {"rows_50k/group_by_into_2", "SELECT _value =~ \"[0-4]$\" AS K, count() AS C FROM range(end=50000) GROUP BY K"},
      {"rows_50k/group_by_into_3_sum_max",
       "SELECT str(str=_value)[-1:] =~ \"[0-2]\" AS K, count() AS C, sum(item=_value) AS S, max(item=_value) AS M "
       "FROM range(end=50000) GROUP BY K"},
      {"rows_50k/order_by_list", "SELECT _value, [str(str=_value), _value] AS L FROM range(end=50000) ORDER BY L"},
      {"rows_50k/order_by_dict", "SELECT _value, dict(a=_value, b=[_value]) AS D FROM range(end=50000) ORDER BY D"},
      {"rows_50k/timestamp_format",
       "SELECT timestamp_format(time=_value, format=\"2006-01-02 15:04:05\") AS T FROM range(end=50000)"},
      // Counted inside the evaluation: the cost of the work, without each
      // row's hand-over to the reader.
      {"rows_50k/order_by_list_counted",
       "SELECT count() AS C FROM foreach(row={SELECT _value, [str(str=_value), _value] AS L FROM range(end=50000) "
       "ORDER BY L}) GROUP BY 1"},
      {"rows_50k/order_by_dict_counted",
       "SELECT count() AS C FROM foreach(row={SELECT _value, dict(a=_value, b=[_value]) AS D FROM range(end=50000) "
       "ORDER BY D DESC}) GROUP BY 1"},
      {"rows_50k/order_by_text_counted",
       "SELECT count() AS C FROM foreach(row={SELECT _value, str(str=_value) AS S FROM range(end=50000) ORDER BY S "
       "DESC}) GROUP BY 1"},
      {"rows_50k/timestamp_format_counted",
       "SELECT count() AS C FROM foreach(row={SELECT timestamp_format(time=_value, format=\"2006-01-02 "
       "15:04:05\") AS T FROM range(end=50000)}) GROUP BY 1"},
      {"rows_50k/many_aggregate_columns",
       "SELECT count() AS a, count() AS b, count() AS c, count() AS d, count() AS e, count() AS f, count() AS g, "
       "count() AS h, count() AS i, count() AS j, count() AS k, count() AS l FROM range(end=50000) GROUP BY 1"},
      {"rows_50k/foreach_stored_let",
       "LET L <= SELECT _value FROM range(end=50000) SELECT * FROM foreach(row=L, query={SELECT _value AS V FROM "
       "scope()})"},
  };
  // The usual join on a stored process list: one column of 3,000 stored
  // rows read inside WHERE over 3,000 rows, from rows of six columns and
  // from rows of that column alone.
  const std::string procs =
      "LET procs <= SELECT str(str=_value) AS Name, _value * 2 AS PPid, _value AS Pid, "
      "'user' AS User, [str(str=_value), '-x'] AS Args, dict(a=_value) AS Extra FROM "
      "range(end=3000) ";
  const std::string join = "SELECT count() AS C FROM range(end=3000) WHERE _value IN procs.Pid GROUP BY 1";
  const std::pair<const char*, std::string> columns[] = {
      {"stored_column_3k/six_columns", procs + join},
      {"stored_column_3k/one_column", "LET procs <= SELECT _value AS Pid FROM range(end=3000) " + join},
  };
  for (const auto& [name, text] : columns)
    Pair(
        name, [text = text](benchmark::State& s, bool a) { BM_RunText(s, a, text); }, benchmark::kMillisecond);
  for (const auto& [name, text] : kept)
    Pair(
        name, [text = text](benchmark::State& s, bool a) { BM_RunText(s, a, text); }, benchmark::kMillisecond);
  for (size_t kib : {16, 64, 256}) {
    std::string in = BigInList(kib * 1024), dict = BigDict(kib * 1024);
    Pair(
        "hostile/in_list_" + std::to_string(kib) + "k",
        [in](benchmark::State& s, bool a) { BM_HostileOneRow(s, a, in); }, benchmark::kMillisecond);
    Pair(
        "hostile/dict_" + std::to_string(kib) + "k",
        [dict](benchmark::State& s, bool a) { BM_HostileOneRow(s, a, dict); }, benchmark::kMillisecond);
  }
  // The 1 MiB hostile texts and the limits of vql_hostile_bench, on both.
  const std::pair<const char*, std::string> texts[] = {
      {"text_1MiB/dict_of_names",
       Fill(
           "LET x <= 1 SELECT dict(", [](int i) { return (i ? ", k" : "k") + std::to_string(i) + "=x"; },
           ").k7 AS v FROM scope()")},
      {"text_1MiB/sixty_thousand_columns",
       Fill(
           "SELECT 1 AS c0", [](int i) { return ", c" + std::to_string(i) + " + 1 AS c" + std::to_string(i + 1); },
           " FROM scope()")},
      {"text_1MiB/forty_thousand_lets",
       Fill(
           "LET a0 <= 1 ", [](int i) { return "LET a" + std::to_string(i + 1) + " <= a" + std::to_string(i) + " "; },
           "SELECT 1 AS v FROM scope()")},
      {"limit/group_by_million_rows", "SELECT _value AS K, count() AS C FROM range(end=1000000) GROUP BY K"},
      {"limit/order_by_mixed_types_99k",
       "SELECT if(condition=_value > 50000, then=str(str=_value), else=_value) AS v FROM range(end=99000) ORDER BY v"},
      {"limit/let_fan_out",
       "LET f(n) = if(condition=n > 0, then=f(n=n - 1) + f(n=n - 1), else=1) SELECT f(n=25) AS v FROM scope()"},
  };
  for (const auto& [name, text] : texts)
    Pair(
        name, [text = text](benchmark::State& s, bool a) { BM_RunText(s, a, text); }, benchmark::kMillisecond);
  return true;
}();

}  // namespace
