// Hostile query texts of about 1 MiB, each parsed and run to its end (one
// row, or the error row at a limit): every form costs linear time, so each
// takes milliseconds. Also queries that reach the engine's limits (rows
// held, nesting, calls), to show what reaching one costs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "query/vql/eval.h"
#include "query/vql/parser.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// Repeats `piece(i)` after `head` until the text is about 1 MiB, then `tail`.
template <typename Piece>
std::string Fill(std::string head, Piece piece, const std::string& tail) {
  for (int i = 0; head.size() + tail.size() < kMiB - 64; ++i) head += piece(i);
  return head + tail;
}

void BM_Run(benchmark::State& state, std::string text, bool expect_error) {
  auto registry = std::make_shared<vql::Registry>();
  size_t rows = 0;
  std::string error;
  for (auto _ : state) {
    auto q = vql::Parse(text, *registry);
    if (!q.ok()) {
      state.SkipWithError(q.error().message().c_str());
      return;
    }
    auto err = vql::RunQuery({}, *q, registry, nullptr, vql::Limits(), [&](vql::Output&& o) {
      rows += o.row.size() > 0;
      return true;
    });
    error = err.message();
  }
  if (expect_error == error.empty()) state.SkipWithError(("unexpected outcome: '" + error + "'").c_str());
  benchmark::DoNotOptimize(rows);
  state.SetLabel(std::to_string(text.size()) + " bytes" + (error.empty() ? "" : ", " + error.substr(0, 40)));
}

const bool kRegistered = [] {
  auto add = [](const char* name, std::string text, bool error = false) {
    benchmark::RegisterBenchmark(name, [text, error](benchmark::State& s) { BM_Run(s, text, error); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  // A dict of many keys: constant (built once, at parse) and per row.
  add("dict_constant_1MiB", Fill(
                                "SELECT dict(", [](int i) { return (i ? ", k" : "k") + std::to_string(i) + "=1"; },
                                ").k7 AS v FROM scope()"));
  add("dict_per_row_1MiB",
      Fill(
          "LET x <= 1 SELECT dict(", [](int i) { return (i ? ", k" : "k") + std::to_string(i) + "=x"; },
          ").k7 AS v FROM scope()"));
  // A constant IN list, built and hashed once.
  add("in_list_1MiB", Fill(
                          "SELECT 'p7' IN [", [](int i) { return (i ? ", 'p" : "'p") + std::to_string(i) + "'"; },
                          "] AS v FROM scope()"));
  add("or_chain_1MiB",
      Fill(
          "SELECT * FROM scope() WHERE x = 0", [](int i) { return " OR x = " + std::to_string(i); }, ""));
  add("concat_chain_1MiB", Fill(
                               "SELECT 'a'", [](int) { return std::string(" + 'a'"); }, " AS v FROM scope()"));
  add("sum_chain_1MiB", Fill(
                            "SELECT 0", [](int i) { return " + " + std::to_string(i); }, " AS v FROM scope()"));
  add("columns_1MiB",
      Fill(
          "SELECT 1 AS c0", [](int i) { return ", c" + std::to_string(i) + " + 1 AS c" + std::to_string(i + 1); },
          " FROM scope()"));
  add("let_chain_1MiB",
      Fill(
          "LET a0 <= 1 ", [](int i) { return "LET a" + std::to_string(i + 1) + " <= a" + std::to_string(i) + " "; },
          "SELECT 1 AS v FROM scope()"));
  add("where_alias_chain_1MiB",
      Fill(
          "SELECT 1 AS c0", [](int i) { return ", c" + std::to_string(i) + " AS c" + std::to_string(i + 1); },
          " FROM scope() WHERE c20000"),
      true);
  // Columns without AS are named by their expression printed again: about
  // as long as the text, once per column and once more per subquery around.
  auto p_list = [](int i) { return (i ? ", 'p" : "'p") + std::to_string(i) + "'"; };
  add("unnamed_in_list_1MiB", Fill("SELECT 'p7' IN [", p_list, "] FROM scope()"));
  std::string open, close;
  for (int i = 0; i < 15; ++i) {
    open += "{SELECT ";
    close += " FROM scope()}";
  }
  add("unnamed_15_subqueries_in_list_1MiB",
      Fill("SELECT " + open + "'p7' IN [", p_list, "]" + close + " FROM scope()"));
  // A CSV header of 20,000 identical names, each kept apart by its own
  // suffix ("a", "a_2", ... "a_20000").
  std::string header;
  for (int i = 0; i < 20000; ++i) header += i ? ",a" : "a";
  add("csv_header_of_20000_identical_names",
      "SELECT * FROM parse_csv(filename='" + header + "\\n" + std::string(19999, ',') + "', accessor='data')");
  // JSON data of 1 MiB read by parse_json(): one dict of many distinct
  // short keys, and a list of many small dicts.
  add("parse_json_dict_1MiB",
      Fill(
          "SELECT len(list=parse_json(data='{", [](int i) { return (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1"; },
          "}')) AS v FROM scope()"));
  add("parse_json_list_of_dicts_1MiB",
      Fill(
          "SELECT len(list=parse_json(data='[", [](int i) { return std::string(i ? ",{}" : "{}"); },
          "]')) AS v FROM scope()"));
  // A million groups: within the budget, kept flat.
  add("group_by_million_rows", "SELECT _value AS K, count() AS C FROM range(end=1000000) GROUP BY K");
  // Limits reached.
  add("order_by_mixed_types_100k",
      "SELECT if(condition=_value > 50000, then=str(str=_value), else=_value) AS v FROM range(end=99000) ORDER BY v");
  add("let_recursion", "LET f(n) = f(n=n + 1) SELECT f(n=1) AS v FROM scope()", true);
  add("let_fan_out",
      "LET f(n) = if(condition=n > 0, then=f(n=n - 1) + f(n=n - 1), else=1) SELECT f(n=25) AS v FROM scope()", true);
  // A subquery per row while a large LET value is bound: scope() does not copy it.
  add("subquery_per_row_beside_big_let",
      "LET big <= SELECT * FROM range(end=50000) SELECT {SELECT 1 AS x FROM scope()} AS s FROM range(end=10000)");
  return true;
}();

}  // namespace
