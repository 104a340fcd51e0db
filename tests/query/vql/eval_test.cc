#include "query/vql/eval.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "query/vql/stand_in_plugins.h"

namespace vql {
namespace {

using runtime::ChanStatus;
using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<testvql::StandIn> plugin = std::make_shared<testvql::StandIn>("stand_in");
  std::shared_ptr<Registry> registry = [this] {
    auto r = std::make_shared<Registry>();
    EXPECT_TRUE(r->Add(plugin).ok());
    return r;
  }();

  std::shared_ptr<const Query> MustParse(const std::string& text) {
    auto q = Parse(text, *registry);
    EXPECT_TRUE(q.ok()) << text << ": " << q.error().message();
    return q.ok() ? *q : nullptr;
  }

  // Runs the query to its end and returns its rows as JSON texts.
  std::vector<std::string> Rows(const std::string& text, runtime::Context ctx = {}) {
    auto ev = Evaluation::Start(ctx, MustParse(text), registry, std::make_shared<Scope>());
    std::vector<std::string> out;
    Row row;
    auto deadline = runtime::SteadyClock::now() + 60s;
    ChanStatus st;
    while ((st = ev->Rows()->Recv(row, {}, deadline)) == ChanStatus::kOk) out.push_back(*RowToJSON(row));
    EXPECT_EQ(st, ChanStatus::kClosed);
    return out;
  }
};

TEST(EvalTest, RowsInOrderFilteredAndProjected) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT * FROM stand_in(rows=2)",
       {R"({"Name":"row0","Pid":0,"Failed":false,"Error":""})",
        R"({"Name":"row1","Pid":1,"Failed":false,"Error":""})"}},
      {"SELECT Name, Pid AS p FROM stand_in(rows=2)", {R"({"Name":"row0","p":0})", R"({"Name":"row1","p":1})"}},
      {"SELECT pid, NAME AS n, missing FROM stand_in(rows=1)", {R"({"pid":0,"n":"row0","missing":null})"}},
      {"SELECT Pid FROM stand_in(rows=5) WHERE Pid >= 2 AND Pid != 3", {R"({"Pid":2})", R"({"Pid":4})"}},
      {"SELECT Pid FROM stand_in(rows=5) WHERE Pid IN [0, 4, 'x']", {R"({"Pid":0})", R"({"Pid":4})"}},
      {"SELECT Pid FROM stand_in(rows=12) WHERE Name =~ 'ROW1[01]$'", {R"({"Pid":10})", R"({"Pid":11})"}},
      {"SELECT Pid FROM stand_in(rows=3) WHERE Pid", {R"({"Pid":1})", R"({"Pid":2})"}},
      {"SELECT Pid FROM stand_in(rows=3) WHERE NOT Pid OR Pid = 2", {R"({"Pid":0})", R"({"Pid":2})"}},
      {"SELECT Pid FROM stand_in(rows=3) WHERE Name < 'row1'", {R"({"Pid":0})"}},
      {"SELECT Pid FROM stand_in(rows=3) WHERE Name > 1 OR Pid < '2'", {}},  // mixed types compare false
      {"SELECT Pid FROM stand_in(rows=2) WHERE Name != 1", {R"({"Pid":0})", R"({"Pid":1})"}},  // != is NOT =
      {"SELECT Pid FROM stand_in(rows=2) WHERE Pid =~ '0'", {}},                               // =~ needs a string
      {"SELECT Pid FROM stand_in(rows=2) WHERE Error", {}},                                    // "" is false
      {"SELECT Pid FROM stand_in(rows=2) WHERE [] OR dict()", {}},  // empty containers are false
      {"SELECT Pid FROM stand_in(rows=2) WHERE [0] AND dict(a=NULL)", {R"({"Pid":0})", R"({"Pid":1})"}},
      {"SELECT [1, 'a'] AS l, dict(b=Pid, a=Name) AS d FROM stand_in(rows=1)",
       {R"({"l":[1,"a"],"d":{"b":0,"a":"row0"}})"}},
      {"SELECT * FROM stand_in(rows=0)", {}},
      {"SELECT Name FROM stand_in(rows='2', prefix=\"<&>\")", {R"({"Name":"<&>0"})", R"({"Name":"<&>1"})"}},
      {"SELECT dict(x=1) = dict(x=1) AS a, [1] = [1, 2] AS b, NULL = NULL AS c FROM stand_in(rows=1)",
       {R"({"a":true,"b":false,"c":true})"}},
      // A bad pattern met at run time is the last row, as a failure.
      {"SELECT Pid FROM stand_in(rows=3) WHERE Name =~ Error",
       {R"({"Pid":0})", R"({"Pid":1})", R"({"Pid":2})"}},  // "" matches everything
      {"SELECT Pid FROM stand_in(rows=3, prefix='(') WHERE Name =~ Name",
       {R"({"Failed":true,"Error":"invalid regular expression: missing ): (0"})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Rows(c.query), c.rows) << c.query;
  }
}

TEST(EvalTest, ExtractionErrorIsThePluginsRow) {
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"SELECT * FROM stand_in(rows=1, rows=2)", "stand_in: duplicate argument 'rows'"},
      {"SELECT * FROM stand_in(bogus=1)", "stand_in: unknown argument 'bogus'"},
      {"SELECT * FROM stand_in(rows='x')", "stand_in: argument 'rows' must be an integer"},
      {"SELECT * FROM stand_in(prefix=[1])", "stand_in: argument 'prefix' must be a string"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto rows = f.Rows(c.query);
    ASSERT_EQ(rows.size(), 1u) << c.query;
    EXPECT_EQ(json::Value::parse(rows[0])["Error"], c.error) << c.query;
  }
}

TEST(RowToJSONTest, KeepsOrderAndReplacesInvalidUTF8) {
  Row row = Row::object({{"z",
                          "a\xff"
                          "b"},
                         {"a", nullptr},
                         {"m", "<script>&"},
                         {"l", Row::array({1, -2})}});
  auto s = RowToJSON(row);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            "{\"z\":\"a\xEF\xBF\xBD"
            "b\",\"a\":null,\"m\":\"<script>&\",\"l\":[1,-2]}");
}

// Reads rows until they end (a bound of 60 s per row); returns how they ended.
ChanStatus DrainRows(Evaluation& ev) {
  Row row;
  ChanStatus st;
  while ((st = ev.Rows()->Recv(row, {}, runtime::SteadyClock::now() + 60s)) == ChanStatus::kOk) {
  }
  return st;
}

TEST(EvalConcurrencyTest, CancellationEndsThePluginsContextAndRunsDestructors) {
  Fixture f;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto scope = std::make_shared<Scope>();
  auto ev = Evaluation::Start(ctx, f.MustParse("SELECT * FROM stand_in(rows=1000000, delay_ms=1, cleanup=1)"),
                              f.registry, scope);
  Row row;
  ASSERT_EQ(ev->Rows()->Recv(row, {}, runtime::SteadyClock::now() + 60s), ChanStatus::kOk);
  cancel();
  EXPECT_EQ(DrainRows(*ev), ChanStatus::kClosed);
  ev.reset();  // joins the evaluation
  EXPECT_EQ(f.plugin->state()->cleanups.load(), 1);
  auto until = runtime::SteadyClock::now() + 60s;
  while (f.plugin->state()->ended.load() == 0 && runtime::SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.plugin->state()->saw_cancel.load(), 1);
}

TEST(EvalConcurrencyTest, EndOfRowsRunsDestructorsOnce) {
  Fixture f;
  EXPECT_EQ(f.Rows("SELECT * FROM stand_in(rows=2, cleanup=1)").size(), 2u);
  EXPECT_EQ(f.plugin->state()->cleanups.load(), 1);
}

TEST(EvalConcurrencyTest, PluginIgnoringItsContextDoesNotHoldTheEvaluation) {
  Fixture f;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  // The stubborn plugin sleeps through cancellation and hands rows over
  // without watching its context; closing its stream is what stops it.
  auto ev = Evaluation::Start(ctx, f.MustParse("SELECT * FROM stand_in(rows=1000000, stubborn=1)"), f.registry,
                              std::make_shared<Scope>());
  Row row;
  ASSERT_EQ(ev->Rows()->Recv(row, {}, runtime::SteadyClock::now() + 60s), ChanStatus::kOk);
  cancel();
  EXPECT_EQ(DrainRows(*ev), ChanStatus::kClosed);
  ev.reset();
  f.plugin.reset();  // joins the plugin's thread: it ended on the closed stream
  SUCCEED();
}

TEST(EvalConcurrencyTest, DestroyingAnUnreadEvaluationEndsIt) {
  Fixture f;
  auto ev = Evaluation::Start({}, f.MustParse("SELECT * FROM stand_in(rows=10, cleanup=1)"), f.registry,
                              std::make_shared<Scope>());
  ev.reset();  // nobody read a row: the destructor cancels and joins
  EXPECT_EQ(f.plugin->state()->cleanups.load(), 1);
}

}  // namespace
}  // namespace vql
