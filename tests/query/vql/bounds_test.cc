// The engine's bounds in bytes and time: queries that ask for more memory
// than their budget end with an error naming the limit (and those that
// only pass through a lot of data do not); the memory shared by all
// queries bounds them together; set() changes a bound dict in place
// without ever leaving a view of it dangling; and a cancelled evaluation
// ends in the middle of long work.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/run_text.h"
#include "query/vql/stand_in_plugins.h"

namespace vql {
namespace {

using namespace std::chrono_literals;
using runtime::ChanStatus;

constexpr size_t kMiB = size_t{1} << 20;

std::shared_ptr<Registry> NewRegistry() {
  auto r = std::make_shared<Registry>();
  EXPECT_TRUE(r->Add(std::make_shared<testvql::StandIn>("stand_in")).ok());
  return r;
}

using testvql::RunText;
using testvql::WithMemory;

// Short texts asking for far more than the budget: each ends with the
// error naming it, whether the bytes are in one value, one row, rows kept
// for GROUP BY or ORDER BY, a LET, a subquery used as a value or an
// aggregate.
TEST(MemoryBudgetTest, QueriesAskingForMoreEndAtTheBudget) {
  const char* const kLimit = "query memory limit of 4 MiB reached";
  const char* const cases[] = {
      // Columns of one row.
      "SELECT \"x\" * 1000000 AS a, \"x\" * 1000000 AS b, \"x\" * 1000000 AS c, \"x\" * 1000000 AS d, "
      "\"x\" * 1000000 AS e FROM scope()",
      // One value, built by each kind of builder.
      "SELECT len(list=\"x\" * 5000000) AS n FROM scope()",
      "SELECT len(list=split(string=\"x\" * 200000, sep_string=\"\")) AS n FROM scope()",
      "SELECT len(list=split(string=\"x,\" * 200000, sep=\",\")) AS n FROM scope()",
      "LET s <= \"x\" * 1000000 SELECT len(list=[s, s, s, s, s]) AS n FROM scope()",
      "LET s <= \"x\" * 1000000 SELECT len(list=join(array=[s, s, s, s, s])) AS n FROM scope()",
      "LET s <= \"x\" * 1000000 SELECT len(list=format(format=\"%v%v%v%v%v\", args=[s, s, s, s, s])) AS n FROM scope()",
      "LET s <= \"x\" * 1000000 SELECT len(list=dict(a=s, b=s, c=s, d=s, e=s)) AS n FROM scope()",
      "LET s <= \"x\" * 1000000 SELECT len(list=s + s + s + s + s) AS n FROM scope()",
      "SELECT len(list=parse_json(data=\"[\" + \"0,\" * 1000000 + \"0]\")) AS n FROM scope()",
      "SELECT len(list=base64decode(string=base64encode(string=\"x\" * 3000000))) AS n FROM scope()",
      "SELECT len(list=upcase(string=\"x\" * 2000000)) AS n FROM scope()",
      // The JSON text of a row counts as the reader holds it.
      "SELECT \"\\x01\" * 1000000 AS control FROM scope()",
      // Rows kept: ORDER BY, GROUP BY, LET <=, a subquery as a value,
      // aggregates.
      "SELECT \"x\" * 100000 + str(str=_value) AS s FROM range(end=100) ORDER BY s",
      "SELECT _value AS k, \"x\" * 100000 AS s FROM range(end=100) GROUP BY k",
      "LET all <= SELECT \"x\" * 100000 AS s FROM range(end=100) SELECT len(list=all) AS n FROM scope()",
      "SELECT len(list={SELECT \"x\" * 100000 AS s FROM range(end=100)}) AS n FROM scope()",
      "SELECT enumerate(items=\"x\" * 100000) AS e FROM range(end=100) GROUP BY 1",
      "SELECT max(item=\"x\" * 100000 * (_value + 1)) AS m FROM range(end=100) GROUP BY 1",
      // rate() keeps each group's previous point.
      "SELECT _value AS k, rate(x=\"x\" * 100000, y=_value) AS r FROM range(end=100) GROUP BY k",
      // A dict bound by LET <= grows with set().
      "LET d <= dict() SELECT len(list=set(item=d, field=str(str=_value), value=\"x\" * 100000)) AS n FROM "
      "range(end=100)",
  };
  for (const char* q : cases) {
    testvql::Outcome r = RunText(q, WithMemory(4 * kMiB));
    EXPECT_NE(r.error.find(kLimit), std::string::npos) << q << "\n  error: " << r.error;
  }
  // The repeat is bounded by itself too, before any memory is taken.
  testvql::Outcome r = RunText("SELECT len(list=\"x\" * 200000000) AS n FROM scope()", Limits());
  EXPECT_EQ(r.error, "a text repeated by * would be longer than the limit of 64 MiB");
  EXPECT_TRUE(r.rows.empty());
}

// The rows a LET <= SELECT stored, read by position, counted or by column,
// are read where they lie: a list of them would not fit the budget.
TEST(MemoryBudgetTest, StoredRowsAreReadWhereTheyLie) {
  testvql::Outcome r = RunText(
      "LET x <= SELECT _value AS v FROM range(end=60000) SELECT x[5].v AS a, len(list=x) AS n, x[-1] AS l, "
      "len(list=x.v) AS m, x[60000] AS none FROM scope()",
      WithMemory(4 * kMiB));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (std::vector<std::string>{R"({"a":5,"n":60000,"l":{"v":59999},"m":60000,"none":null})"}));
  // A column read is kept, and held: the same one read again takes no
  // more. Kept columns take a quarter of the budget at most (here one),
  // so columns of many names read in turn still answer.
  std::string same = "LET x <= SELECT _value AS v FROM range(end=60000) ";
  std::string many = same;
  for (int i = 0; i < 8; ++i) {
    same += "SELECT len(list=x.v) AS n FROM scope() ";
    many += "SELECT len(list=x.v" + std::to_string(i) + ") AS n FROM scope() ";
  }
  r = RunText(same, WithMemory(4 * kMiB));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows.size(), 8u);
  r = RunText(many, WithMemory(4 * kMiB));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, std::vector<std::string>(8, R"({"n":60000})"));
  // As a whole value, it does not fit.
  r = RunText("LET x <= SELECT _value AS v FROM range(end=60000) SELECT x AS all FROM scope()", WithMemory(4 * kMiB));
  EXPECT_EQ(r.error, "query memory limit of 4 MiB reached");
}

// What a row, an item or a statement builds is gone when it is done: a
// query that passes far more than its budget through, holding little at
// once, runs to its end.
TEST(MemoryBudgetTest, DataPassingThroughIsNotKept) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT count() AS c FROM range(end=100) WHERE len(list=\"x\" * 200000) > 0 GROUP BY 1", {R"({"c":100})"}},
      {"SELECT len(list={SELECT \"x\" * 50000 AS s FROM range(end=10)}) AS n FROM range(end=40) WHERE _value = 39",
       {R"({"n":10})"}},
      {"SELECT count() AS c FROM foreach(row={SELECT * FROM range(end=100)}, query={SELECT \"x\" * 200000 AS s FROM "
       "scope()}) GROUP BY 1",
       {R"({"c":100})"}},
      {"LET a <= \"x\" * 400000 LET a <= \"y\" * 400000 LET a <= \"z\" * 400000 LET a <= \"w\" * 400000 "
       "SELECT len(list=a) AS n FROM scope()",
       {R"({"n":400000})"}},
      {"LET d <= dict() SELECT count() AS c FROM range(end=100) WHERE len(list=set(item=d, field=\"k\", "
       "value=\"x\" * 200000)) = 1 GROUP BY 1",
       {R"({"c":100})"}},
      {"LET l <= SELECT \"x\" * 20000 AS s FROM range(end=20) SELECT count() AS c FROM foreach(row=l) GROUP BY 1",
       {R"({"c":20})"}},
      {"SELECT count() AS c FROM range(end=50) WHERE len(list=split(string=\"ab\" * 2000, sep_string=\"\")) > 0 "
       "GROUP BY 1",
       {R"({"c":50})"}},
      {"SELECT count() AS c FROM range(end=20) WHERE len(list=filter(list=split(string=\"ab\" * 500, "
       "sep_string=\"\"), condition=\"x => format(format='%v', args=x) = 'a'\")) = 500 GROUP BY 1",
       {R"({"c":20})"}},
      {"SELECT count() AS c FROM stand_in(rows=3000) GROUP BY 1", {R"({"c":3000})"}},
  };
  for (const auto& c : cases) {
    // Each passes 10 to 20 times this budget through.
    testvql::Outcome r = RunText(c.query, WithMemory(kMiB));
    EXPECT_EQ(r.error, "") << c.query;
    EXPECT_EQ(r.rows, c.rows) << c.query;
  }
}

// The pool bounds all evaluations sharing it together, and gets back what
// each took when it ends.
TEST(MemoryBudgetTest, PoolBoundsAllQueriesTogether) {
  auto pool = std::make_shared<MemoryPool>(8 * kMiB);
  Limits limits;
  limits.memory_pool = pool;
  // One query alone within the pool's room, then one past it.
  testvql::Outcome small = RunText("LET s <= \"x\" * 3000000 SELECT len(list=s) AS n FROM scope()", limits);
  EXPECT_EQ(small.error, "");
  EXPECT_EQ(pool->used(), 0u);
  testvql::Outcome big = RunText("LET s <= \"x\" * 3000000 SELECT len(list=s + s + s) AS n FROM scope()", limits);
  EXPECT_EQ(big.error, "memory limit of 8 MiB for all queries at once reached");
  EXPECT_EQ(pool->used(), 0u);

  // Another query holding most of the pool leaves the next one little.
  auto registry = NewRegistry();
  auto holder =
      Parse("LET s <= \"x\" * 6000000 SELECT * FROM stand_in(rows=1) SELECT * FROM stand_in(rows=1000000, delay_ms=10)",
            *registry);
  ASSERT_TRUE(holder.ok());
  auto ev = Evaluation::Start({}, *holder, registry, std::make_shared<Scope>(), limits);
  Output o;
  ASSERT_EQ(ev->Rows()->Recv(o, {}, runtime::SteadyClock::now() + 60s), ChanStatus::kOk);  // s is held
  EXPECT_GE(pool->used(), 6 * kMiB);
  testvql::Outcome squeezed = RunText("LET s <= \"x\" * 3000000 SELECT len(list=s) AS n FROM scope()", limits);
  EXPECT_EQ(squeezed.error, "memory limit of 8 MiB for all queries at once reached");
  ev.reset();  // cancels and joins
  EXPECT_EQ(pool->used(), 0u);
}

// set() on a dict bound by LET <= changes it where it is; a view of it in
// use (a member being compared, a list being read) keeps the value it saw.
TEST(SetInPlaceTest, ViewsOfTheDictStayValid) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"LET d <= dict(a=[1, 2, 3]) SELECT d.a = set(item=d, field=\"b\", value=2).b AS v, d AS after FROM scope()",
       {R"({"v":false,"after":{"a":[1,2,3],"b":2}})"}},
      {"LET d <= dict(a=[1, 2, 3]) SELECT * FROM foreach(row=d.a, query={SELECT set(item=d, field=\"b\", "
       "value=_value) AS v FROM scope()})",
       {R"({"v":{"a":[1,2,3],"b":1}})", R"({"v":{"a":[1,2,3],"b":2}})", R"({"v":{"a":[1,2,3],"b":3}})"}},
      {"LET d <= dict(a=1) SELECT set(item=d, field=\"a\", value=set(item=d, field=\"b\", value=2)) AS v FROM "
       "scope()",
       {R"({"v":{"a":{"a":1,"b":2},"b":2}})"}},
      // Past 16 members the dict is indexed: set() keeps the index.
      {"LET d <= dict() LET n <= SELECT set(item=d, field=format(format=\"k%v\", args=_value), value=_value) AS v "
       "FROM range(end=40) SELECT d.k7 AS a, d.K39 AS b, len(list=d) AS n, set(item=d, field=\"k7\", value=\"x\").k7 "
       "AS c, d.k7 AS e FROM scope()",
       {R"({"a":7,"b":39,"n":40,"c":"x","e":"x"})"}},
      // A name matched ignoring case after the index has folded its names.
      {"LET d <= dict() LET n <= SELECT set(item=d, field=format(format=\"k%v\", args=_value), value=_value) AS v "
       "FROM range(end=20) SELECT d.K3 AS a, set(item=d, field=\"New\", value=1).NEW AS b, d.new AS c FROM scope()",
       {R"({"a":3,"b":1,"c":1})"}},
      // A value that is not a LET <= dict: a changed copy.
      {"LET d = dict(a=1) SELECT set(item=d, field=\"b\", value=2) AS v, d AS after FROM scope()",
       {R"({"v":{"a":1,"b":2},"after":{"a":1}})"}},
  };
  for (const auto& c : cases) {
    testvql::Outcome r = RunText(c.query, Limits());
    EXPECT_EQ(r.error, "") << c.query;
    EXPECT_EQ(r.rows, c.rows) << c.query;
  }
}

// A value a query keeps may not nest deeper than a thread's stack can
// copy and write.
TEST(MemoryBudgetTest, KeptValuesNestBoundedly) {
  // Ten levels more at each statement.
  std::string text = "LET a <= 1 ";
  for (int i = 0; i < 110; ++i) text += "LET a <= [[[[[[[[[[a]]]]]]]]]] ";
  text += "SELECT a AS v FROM scope()";
  testvql::Outcome r = RunText(text, Limits());
  EXPECT_EQ(r.error, "LET a would nest lists and dicts deeper than 1000");
  // Eleven levels more on each row.
  testvql::Outcome d = RunText(
      "LET d <= dict() SELECT count() AS c FROM range(end=2000) WHERE set(item=d, field=\"x\", "
      "value=[[[[[[[[[[d]]]]]]]]]]) GROUP BY 1",
      Limits());
  EXPECT_EQ(d.error, "LET d would nest lists and dicts deeper than 1000");
}

// Reads rows until they end (a bound of 60 s per row); returns how they
// ended.
ChanStatus DrainRows(Evaluation& ev) {
  Output o;
  ChanStatus st;
  while ((st = ev.Rows()->Recv(o, {}, runtime::SteadyClock::now() + 60s)) == ChanStatus::kOk) {
  }
  return st;
}

// Queries that would run for days, each cancelled while inside its long
// work: row 0 passes once its costly condition is done, and the cancel
// comes as soon as it is read, while row 1's is under way. The evaluation
// ends then, not at the end of a row, a loop or a chunk of rows.
TEST(EvalCancellationTest, LongWorkEndsWithItsContext) {
  const char* const kCostly[] = {
      "len(list=split(string=\"x\" * 1000000, sep_string=\"\"))",
      "len(list=\"x\" * 60000000)",
      "len(list=regex_replace(source=\"x\" * 2000000, re=\"x\", replace=\"y\"))",
      "len(list=parse_json(data=\"[\" + \"0,\" * 500000 + \"0]\"))",
      "len(list=join(array=split(string=\"xy\" * 200000, sep_string=\"\")))",
      "len(list=format(format=\"%[1]v\" * 20000, args=[\"x\" * 1000]))",
  };
  auto registry = NewRegistry();
  for (const char* costly : kCostly) {
    // Only the first row passes (count() is 1 there).
    std::string text = std::string("SELECT * FROM range(end=1000000000000) WHERE ") + costly + " < 0 OR count() = 1";
    auto q = Parse(text, *registry);
    ASSERT_TRUE(q.ok()) << text;
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    auto ev = Evaluation::Start(ctx, *q, registry, std::make_shared<Scope>());
    Output o;
    ASSERT_EQ(ev->Rows()->Recv(o, {}, runtime::SteadyClock::now() + 60s), ChanStatus::kOk) << text;
    cancel();
    EXPECT_EQ(DrainRows(*ev), ChanStatus::kClosed) << text;
  }
}

}  // namespace
}  // namespace vql
