// Parse time of typical queries and of 64 KiB ones; rows per second of an
// evaluation over a stand-in plugin, with each selected row written as
// JSON; and the runner's cost per row from the plugin to Results. The
// plain hand-off (a consumer reading the plugin's stream itself) is the
// baseline of the last two.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "query/tolv/tolv.h"
#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/stand_in_plugins.h"

namespace {

constexpr int kRows = 100000;

std::shared_ptr<vql::Registry> Registry() {
  auto r = std::make_shared<vql::Registry>();
  for (const char* name : {"stand_in", "exec", "list_processes", "kill_process", "docker"})
    (void)r->Add(std::make_shared<testvql::StandIn>(name));  // names only: parsing never calls them
  return r;
}

std::string BigInList() {
  std::string q = "SELECT Name, Pid FROM list_processes() WHERE Name IN [";
  for (int i = 0; q.size() < 64 * 1024 - 16; ++i)
    q += (i ? ", '" : "'") + std::string("proc-") + std::to_string(i) + "'";
  return q + "]";
}

std::string BigOrChain() {
  std::string q = "SELECT * FROM list_processes() WHERE Pid = 0";
  for (int i = 1; q.size() < 64 * 1024 - 32; ++i) q += " OR Pid = " + std::to_string(i) + " AND Name != 'x'";
  return q;
}

void BM_Parse(benchmark::State& state, std::string text) {
  auto reg = Registry();
  for (auto _ : state) {
    auto q = vql::Parse(text, *reg);
    if (!q.ok()) state.SkipWithError(q.error().message().c_str());
    benchmark::DoNotOptimize(q);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_Parse, select_star, std::string("SELECT * FROM list_processes()"));
BENCHMARK_CAPTURE(BM_Parse, where_regex,
                  std::string("SELECT Name, Pid AS pid FROM list_processes() WHERE Name =~ 'ssh' AND Pid > 1"));
BENCHMARK_CAPTURE(BM_Parse, exec_args,
                  std::string("SELECT * FROM exec(arguments=['/bin/sh', '-c', 'id -u'], separator='\\n', "
                              "env=dict(LANG='C', PATH='/usr/bin:/bin'))"));
BENCHMARK_CAPTURE(BM_Parse, in_list_64k, BigInList());
BENCHMARK_CAPTURE(BM_Parse, or_chain_64k, BigOrChain());

// The baseline: the plugin's rows taken straight from its stream.
void BM_PluginHandOff(benchmark::State& state) {
  auto plugin = std::make_shared<testvql::StandIn>("stand_in");
  for (auto _ : state) {
    auto stream = plugin->Call({}, std::make_shared<vql::Scope>(), {{"rows", kRows}, {"prefix", "x"}});
    vql::Row row;
    int n = 0;
    while (stream->Recv(row) == runtime::ChanStatus::kOk) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PluginHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();

// Evaluation: rows/s of `SELECT * FROM stand_in(rows=100000) WHERE Name =~
// 'x'`, each selected row written as JSON. Names start with "x" (every row
// is selected and written) or with "row" (none is).
void BM_Evaluate(benchmark::State& state, std::string prefix) {
  auto reg = Registry();
  auto q = vql::Parse(
      "SELECT * FROM stand_in(rows=" + std::to_string(kRows) + ", prefix='" + prefix + "') WHERE Name =~ 'x'", *reg);
  size_t bytes = 0;
  for (auto _ : state) {
    auto ev = vql::Evaluation::Start({}, *q, reg, std::make_shared<vql::Scope>());
    vql::Output o;
    while (ev->Rows()->Recv(o) == runtime::ChanStatus::kOk) bytes += vql::RowToJSON(o.row)->size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK_CAPTURE(BM_Evaluate, all_selected, std::string("x"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Evaluate, none_selected, std::string("row"))->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's own work per row, on one thread: WHERE Name =~ 'x' and the
// row's JSON, over rows built in advance (no thread hand-off).
void BM_FilterAndJSON(benchmark::State& state) {
  auto reg = Registry();
  auto q = vql::Parse("SELECT * FROM stand_in() WHERE Name =~ 'x'", *reg);
  vql::ExprEvaluator eval(*q, reg);
  const vql::Expr& where = *(*q)->statements[0].select->where;
  std::vector<vql::Row> rows;
  for (int i = 0; i < 1000; ++i)
    rows.push_back(vql::Row::object({{"Name", "x" + std::to_string(i)}, {"Pid", i}, {"Failed", false}, {"Error", ""}}));
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& row : rows) {
      if (vql::Truthy(*eval.Eval(where, row))) bytes += vql::RowToJSON(row)->size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_FilterAndJSON);

// The runner: one query of 100000 rows from the hand-over of the query to
// the final result on Results (one RUNNING, then FINISHED with every row).
void BM_Runner(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    tolv::Config c;
    c.PublishInterval = std::chrono::hours(1);
    auto runner = tolv::New(
        c, [] { return std::vector<std::shared_ptr<vql::Plugin>>{std::make_shared<testvql::StandIn>("stand_in")}; });
    std::thread loop([&, ctx = ctx] { (*runner)->Run(ctx); });
    auto q = std::make_unique<cnc::Query>();
    q->query.set_id("q");
    q->query.set_query("SELECT * FROM stand_in(rows=" + std::to_string(kRows) + ")");
    state.ResumeTiming();
    (void)c.Queries->Send(q);
    std::unique_ptr<cnc::QueryResult> r;
    int rows = 0;
    while (c.Results->Recv(r) == runtime::ChanStatus::kOk) {
      rows += r->result.results_size();
      if (r->result.status() != cnc::v1::QueryResult::QUERY_STATUS_RUNNING) break;
    }
    state.PauseTiming();
    if (rows != kRows) state.SkipWithError("rows lost");
    cancel();
    while (c.Results->Recv(r) == runtime::ChanStatus::kOk) {
    }
    loop.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Runner)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
