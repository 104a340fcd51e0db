#include "query/vql/eval.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "query/vql/parser.h"
#include "query/vql/stand_in_plugins.h"
#include "support/log_capture.h"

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

  // Runs the query on its own thread to its end and returns its rows as
  // JSON texts (the last one a failure row when the evaluation failed).
  std::vector<std::string> Rows(const std::string& text, runtime::Context ctx = {}, Limits limits = {}) {
    auto ev = Evaluation::Start(ctx, MustParse(text), registry, std::make_shared<Scope>(), limits);
    std::vector<std::string> out;
    Output o;
    auto deadline = runtime::SteadyClock::now() + 60s;
    ChanStatus st;
    while ((st = ev->Rows()->Recv(o, {}, deadline)) == ChanStatus::kOk) out.push_back(*RowToJSON(o.row));
    EXPECT_EQ(st, ChanStatus::kClosed);
    return out;
  }

  // The same on the calling thread: rows, and the evaluation's error.
  std::vector<std::string> Run(const std::string& text, Limits limits, std::string* error) {
    std::vector<std::string> out;
    auto q = MustParse(text);
    if (!q) return out;
    auto err = RunQuery({}, q, registry, nullptr, limits, [&](Output&& o) {
      out.push_back(*RowToJSON(o.row));
      return true;
    });
    *error = err.ok() ? "" : err.message();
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
      // Row fields also match ignoring case; an unknown name is null.
      {"SELECT pid, NAME AS n, missing FROM stand_in(rows=1)", {R"({"pid":0,"n":"row0","missing":null})"}},
      {"SELECT Pid FROM stand_in(rows=5) WHERE Pid >= 2 AND Pid != 3", {R"({"Pid":2})", R"({"Pid":4})"}},
      {"SELECT Pid FROM stand_in(rows=5) WHERE Pid IN [0, 4, 'x']", {R"({"Pid":0})", R"({"Pid":4})"}},
      {"SELECT Pid FROM stand_in(rows=12) WHERE Name =~ 'ROW1[01]$'", {R"({"Pid":10})", R"({"Pid":11})"}},
      {"SELECT Pid FROM stand_in(rows=3) WHERE Pid", {R"({"Pid":1})", R"({"Pid":2})"}},
      {"SELECT Pid FROM stand_in(rows=3) WHERE NOT Pid OR Pid = 2", {R"({"Pid":0})", R"({"Pid":2})"}},
      {"SELECT Pid FROM stand_in(rows=3) WHERE Name < 'row1'", {R"({"Pid":0})"}},
      // Mixed types compare as numbers: "row0" has none, '2' is 2.
      {"SELECT Pid FROM stand_in(rows=3) WHERE Name > 1 OR Pid < '2'", {R"({"Pid":0})", R"({"Pid":1})"}},
      {"SELECT Pid FROM stand_in(rows=2) WHERE Name != 1", {R"({"Pid":0})", R"({"Pid":1})"}},  // != is NOT =
      {"SELECT Pid FROM stand_in(rows=2) WHERE Pid =~ '0'", {R"({"Pid":0})"}},                 // numbers as text
      {"SELECT Pid FROM stand_in(rows=2) WHERE Error", {}},                                    // "" is false
      {"SELECT Pid FROM stand_in(rows=2) WHERE [] OR dict()", {}},  // empty containers are false
      {"SELECT Pid FROM stand_in(rows=2) WHERE [0] AND dict(a=NULL)", {R"({"Pid":0})", R"({"Pid":1})"}},
      {"SELECT [1, 'a'] AS l, dict(b=Pid, a=Name) AS d FROM stand_in(rows=1)",
       {R"({"l":[1,"a"],"d":{"b":0,"a":"row0"}})"}},
      {"SELECT * FROM stand_in(rows=0)", {}},
      {"SELECT Name FROM stand_in(rows='2', prefix=\"<&>\")", {R"({"Name":"<&>0"})", R"({"Name":"<&>1"})"}},
      {"SELECT dict(x=1) = dict(x=1) AS a, [1] = [1, 2] AS b, NULL = NULL AS c FROM stand_in(rows=1)",
       {R"({"a":true,"b":false,"c":true})"}},
      // WHERE sees the aliases, which win over the row's field of that name.
      {"SELECT Pid + 10 AS Pid FROM stand_in(rows=3) WHERE Pid > 10", {R"({"Pid":11})", R"({"Pid":12})"}},
      // A column sees the row first, then the aliases before it.
      {"SELECT Pid * 2 AS Double, Double + 1 AS Next, Name AS Pid, Pid AS P2 FROM stand_in(rows=2)",
       {R"({"Double":0,"Next":1,"Pid":"row0","P2":0})", R"({"Double":2,"Next":3,"Pid":"row1","P2":1})"}},
      // Equal names share the first one's place and hold the last one's value;
      // the second sees the first.
      {"SELECT 1 AS X, X + 1 AS X FROM scope()", {R"({"X":2})"}},
      // Past eight columns the aliases are hashed: the same rules.
      {"SELECT 1 AS a, a + 1 AS b, b + 1 AS c, c + 1 AS d, d + 1 AS e, e + 1 AS f, f + 1 AS g, g + 1 AS h, h + 1 "
       "AS i, i + 1 AS a FROM scope() WHERE a = 10 AND i = 9",
       {R"({"a":10,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})"}},
      // Columns of rows that WHERE drops are never computed.
      {"SELECT count() AS C FROM stand_in(rows=5) WHERE Pid > 2", {R"({"C":1})", R"({"C":2})"}},
      // Star first, then the written columns (replacing same-named fields).
      {"SELECT *, Pid + 5 AS Pid, 7 AS New FROM stand_in(rows=1)",
       {R"({"Name":"row0","Pid":5,"Failed":false,"Error":"","New":7})"}},
      // A subquery runs in a scope holding the outer row.
      {"SELECT Name, {SELECT Pid * 10 AS T FROM scope()} AS T FROM stand_in(rows=2)",
       {R"({"Name":"row0","T":0})", R"({"Name":"row1","T":10})"}},
      // LET definitions see the scope they are called in.
      {"LET f(x) = x + Pid SELECT f(x=1) AS v FROM stand_in(rows=2)", {R"({"v":1})", R"({"v":2})"}},
      {"SELECT * FROM stand_in(rows=5) LIMIT 2",
       {R"({"Name":"row0","Pid":0,"Failed":false,"Error":""})",
        R"({"Name":"row1","Pid":1,"Failed":false,"Error":""})"}},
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

// An unknown function is null and an unknown plugin gives no rows; the
// query carries on (no failure row), and a LET bound by the time the name
// is reached is what it calls.
TEST(EvalTest, UnknownNamesGiveNullOrNoRowsAndTheQueryCarriesOn) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT nope(a=1) AS v, 2 AS w FROM scope()", {R"({"v":null,"w":2})"}},
      {"SELECT * FROM nope(a=1) SELECT 1 AS a FROM scope()", {R"({"a":1})"}},
      {"SELECT * FROM nope SELECT * FROM x.y.z() SELECT 1 AS a FROM scope()", {R"({"a":1})"}},
      {"SELECT Pid FROM stand_in(rows=2) WHERE nope(x=Pid) = NULL", {R"({"Pid":0})", R"({"Pid":1})"}},
      {"SELECT nope(a=1).b[0] AS v, len(list=nope()) AS n FROM scope()", {R"({"v":null,"n":0})"}},
      {"SELECT * FROM foreach(row={SELECT * FROM nope()}, query={SELECT 1 AS x FROM scope()})", {}},
      {"SELECT * FROM chain(a={SELECT * FROM nope()}, b={SELECT 2 AS x FROM scope()})", {R"({"x":2})"}},
      // Inside a lambda too.
      {R"~(SELECT eval(func="x=>nope(a=1)") AS e, filter(list=[1, 2], condition="x=>nope(a=x)") AS f FROM scope())~",
       {R"({"e":null,"f":[]})"}},
      // Defined later: unknown before, called after.
      {"SELECT f(a=1) AS v FROM scope() LET f(a) = a + 1 SELECT f(a=1) AS v FROM scope()",
       {R"({"v":null})", R"({"v":2})"}},
      {"LET q = SELECT * FROM r LET r = SELECT 5 AS x FROM scope() SELECT * FROM q", {R"({"x":5})"}},
      {"LET q = SELECT * FROM r(n=1) LET r(n) = SELECT n AS x FROM scope() SELECT * FROM q", {R"({"x":1})"}},
      // A name in FROM may be a field of the row around.
      {"SELECT * FROM foreach(row=[dict(L=[1, 2])], query={SELECT _value AS v FROM L})", {R"({"v":1})", R"({"v":2})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    EXPECT_EQ(f.Run(c.query, Limits(), &err), c.rows) << c.query;
    EXPECT_EQ(err, "") << c.query;
  }
  // The arguments of an unknown name are never evaluated: the plugin in
  // them is not called.
  Fixture f;
  std::string err;
  EXPECT_EQ(f.Run("SELECT nope(x={SELECT * FROM stand_in(rows=1)}) AS v FROM scope() SELECT * FROM "
                  "nope(x={SELECT * FROM stand_in(rows=1)})",
                  Limits(), &err),
            std::vector<std::string>{R"({"v":null})"});
  EXPECT_EQ(f.plugin->state()->calls.load(), 0);
}

// "Symbol <name> not found" once per name and query, however many rows
// meet it; what remembers the names is bounded in count and bytes.
TEST(EvalTest, AnUnknownNameIsLoggedOncePerQuery) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kWarn);
  Fixture f;
  std::string err;
  auto rows =
      f.Run("SELECT 1 AS x FROM range(end=100000) WHERE nope(a=_value) OR missing OR _value < 0 SELECT * FROM nope()",
            Limits(), &err);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(err, "");
  for (const char* name : {"nope", "missing"}) {
    auto lines = logs->With(std::string("Symbol ") + name + " not found");
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_EQ(lines[0]["symbol"], name);
  }
  EXPECT_EQ(logs->Size(), 2u);
  // A second query logs its own.
  (void)f.Run("SELECT nope() AS v FROM scope()", Limits(), &err);
  EXPECT_EQ(logs->Count("Symbol nope not found"), 2u);

  // Names made at run time: 5000 distinct ones log the first 1000; 300 long
  // ones that differ only past their first 256 bytes are one name.
  size_t before = logs->Size();
  (void)f.Run(R"~(SELECT eval(func="x=>n" + str(str=_value) + "(a=1)") AS v FROM range(end=5000))~", Limits(), &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(logs->Size() - before, 1000u);
  before = logs->Size();
  (void)f.Run(R"~(SELECT eval(func="x=>" + "n" * 5000 + str(str=_value) + "(a=1)") AS v FROM range(end=300))~",
              Limits(), &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(logs->Size() - before, 1u);
  EXPECT_EQ(logs->Entries().back()["symbol"], std::string(256, 'n'));
}

// Each level of nested queries counts once against the nesting limit:
// sixteen subqueries (seventeen SELECTs) run within a limit of 17 and stop
// at 16, whichever way they nest.
TEST(EvalTest, NestedQueriesCountOncePerLevel) {
  auto nest = [](const std::function<std::string(const std::string&)>& wrap) {
    std::string q = "SELECT 1 AS v FROM scope()";
    for (int i = 0; i < 16; ++i) q = wrap(q);
    return q;
  };
  std::string lets = "LET R0 = SELECT 1 AS v FROM scope() ";
  for (int i = 1; i < 16; ++i)
    lets += "LET R" + std::to_string(i) + "(n) = SELECT * FROM R" + std::to_string(i - 1) + "(n=n) ";
  const std::string cases[] = {
      nest([](const std::string& q) { return "SELECT {" + q + "} AS v FROM scope()"; }),
      nest([](const std::string& q) { return "SELECT 1 AS v FROM scope() WHERE {" + q + "}"; }),
      nest([](const std::string& q) { return "SELECT * FROM if(condition=TRUE, then={" + q + "})"; }),
      nest([](const std::string& q) { return "SELECT * FROM foreach(row={" + q + "})"; }),
      nest([](const std::string& q) { return "SELECT * FROM foreach(row=[1], query={" + q + "})"; }),
      nest([](const std::string& q) { return "SELECT get(item={" + q + "}, member=\"0.v\") AS v FROM scope()"; }),
      nest([](const std::string& q) { return "SELECT * FROM foreach(row=if(condition=TRUE, then={" + q + "}))"; }),
      lets + "SELECT * FROM R15(n=1)",
  };
  for (const auto& q : cases) {
    Fixture f;
    Limits limits;
    std::string err;
    EXPECT_EQ(f.Run(q, limits, &err), std::vector<std::string>{R"({"v":1})"}) << q;
    EXPECT_EQ(err, "") << q;
    limits.max_call_depth = 17;
    EXPECT_EQ(f.Run(q, limits, &err), std::vector<std::string>{R"({"v":1})"}) << q;
    EXPECT_EQ(err, "") << q;
    limits.max_call_depth = 16;
    (void)f.Run(q, limits, &err);
    EXPECT_EQ(err, "queries and calls nested deeper than 16") << q;
  }
}

// The deepest trees a text may make within the parser's limits end with
// a row or, where the evaluation's thread runs short of stack (frames are
// large in sanitizer builds), with an error row: never a crash.
TEST(HostileQueryTest, DeepestNestingEndsWithARowOrAnError) {
  // Each level opens the next one first, then takes as many postfix
  // accesses and changes of operator as the parser lets it. A parenthesis
  // or a subquery costs two levels, a call one (its argument).
  struct Form {
    const char* open;
    const char* close;
    int cost;
  };
  const Form forms[] = {{"(", ")", 2}, {"{SELECT ", " AS v FROM scope()}", 2}, {"str(str=", ")", 1}};
  for (const Form& form : forms) {
    std::function<std::string(int)> level = [&](int d) -> std::string {
      int room = 64 - form.cost * d - 2;
      if (room <= 0) return "a";
      std::string s = form.open + level(d + 1);
      for (int i = 0; i < room; ++i) s += ".b";
      for (int i = 0; i < room; ++i) s += i % 2 ? " OR a" : " || a";
      return s + form.close;
    };
    Fixture f;
    std::string q = "SELECT " + level(1) + " AS v FROM scope()";
    std::string err;
    auto rows = f.Run(q, Limits(), &err);
    if (err.empty()) {
      EXPECT_EQ(rows.size(), 1u) << form.open;
    } else {
      EXPECT_EQ(err, "the query nests deeper than the evaluation's stack allows") << form.open;
    }
  }
}

TEST(EvalTest, BuiltinPlugins) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT * FROM foreach(row=[dict(C=dict(a=1)), dict(C=[dict(a=2), dict(a=3)])], column=\"C\")",
       {R"({"a":1})", R"({"a":2})", R"({"a":3})"}},
      {"SELECT * FROM foreach(row=[dict(a=1), 2])", {R"({"a":1})", R"({"_value":2})"}},
      {"SELECT * FROM switch(a={SELECT * FROM scope() WHERE FALSE}, b={SELECT 2 AS x FROM scope()}, "
       "c={SELECT 3 AS x FROM scope()})",
       {R"({"x":2})"}},
      {"SELECT * FROM chain(a={SELECT 1 AS x FROM scope()}, async=TRUE, b={SELECT 2 AS x FROM scope()})",
       {R"({"x":1})", R"({"x":2})"}},
      {"SELECT * FROM combine(a={SELECT 1 AS x FROM scope()})", {R"({"x":1})"}},
      // Several list columns give their cross product; an empty list counts as one null.
      {"SELECT * FROM flatten(query={SELECT 1 AS A, [1, 2] AS B, [\"x\", \"y\"] AS C, [] AS D FROM scope()})",
       {R"({"A":1,"B":1,"C":"x","D":null})", R"({"A":1,"B":1,"C":"y","D":null})", R"({"A":1,"B":2,"C":"x","D":null})",
        R"({"A":1,"B":2,"C":"y","D":null})"}},
      {"SELECT * FROM range(start=5, end=0, step=-2)", {R"({"_value":5})", R"({"_value":3})", R"({"_value":1})"}},
      {"SELECT * FROM range(end=3, step=0)", {}},
      {"SELECT * FROM column_filter(query={SELECT 1 AS Alpha, 2 AS Beta, 3 AS Gamma FROM scope()}, include=[\"a$\"], "
       "exclude=\"^B\")",
       {R"({"Alpha":1,"Gamma":3})"}},
      {"SELECT * FROM if(condition=TRUE, then=[dict(a=1), 2])", {R"({"a":1})", R"({"_value":2})"}},
      {"SELECT * FROM if(condition=FALSE, then={SELECT 1 AS x FROM scope()})", {}},
      {"SELECT * FROM items(item=[5, 6])", {R"({"_key":0,"_value":5})", R"({"_key":1,"_value":6})"}},
      {"SELECT * FROM items(item={SELECT 1 AS a FROM scope()})", {R"({"_key":0,"_value":{"a":1}})"}},
      // scope() as a row holds the materialised variables and the rows around.
      // Every LET but definitions with arguments: lazy ones and stored
      // queries as they come out now.
      {"LET x <= 1 LET y = 2 SELECT * FROM scope()", {R"({"x":1,"y":2})"}},
      {"LET q = SELECT 3 AS A FROM scope() LET r <= SELECT 4 AS B FROM scope() LET f(a) = a SELECT * FROM scope()",
       {R"({"q":[{"A":3}],"r":[{"B":4}]})"}},
      // A lazy LET that reads the scope itself is left out of the scope it
      // reads.
      {"LET s = SELECT * FROM scope() LET v <= 5 SELECT * FROM scope()", {R"({"s":[{"v":5}],"v":5})"}},
      {"SELECT * FROM foreach(row=[dict(a=1)], query={SELECT * FROM scope()})", {R"({"a":1})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    EXPECT_EQ(f.Run(c.query, Limits(), &err), c.rows) << c.query;
    EXPECT_EQ(err, "") << c.query;
  }
}

TEST(EvalTest, ResultSetsAndStoredQueries) {
  Fixture f;
  // A stored query runs at each reference; a materialised one once.
  std::string err;
  auto rows = f.Run(
      "LET Q = SELECT * FROM stand_in(rows=2) LET M <= SELECT * FROM stand_in(rows=2) "
      "SELECT len(list=Q) AS a, len(list=Q) AS b, len(list=M) AS c, len(list=M) AS d FROM scope()",
      Limits(), &err);
  EXPECT_EQ(rows, std::vector<std::string>{R"({"a":2,"b":2,"c":2,"d":2})"});
  EXPECT_EQ(f.plugin->state()->calls.load(), 3);

  // Each SELECT is a result set of its own, numbered in order; LET gives none.
  auto q = f.MustParse(
      "SELECT 1 AS a FROM scope() LET x = 2 SELECT x AS b FROM stand_in(rows=2) SELECT 3 AS c FROM "
      "scope() WHERE FALSE SELECT 4 AS d FROM scope()");
  EXPECT_EQ(q->result_sets, 4u);
  std::vector<std::pair<size_t, std::string>> got;
  auto e = RunQuery({}, q, f.registry, nullptr, Limits(), [&](Output&& o) {
    got.emplace_back(o.set, o.row.dump());
    return true;
  });
  EXPECT_TRUE(e.ok());
  std::vector<std::pair<size_t, std::string>> want = {
      {0, R"({"a":1})"}, {1, R"({"b":2})"}, {1, R"({"b":2})"}, {3, R"({"d":4})"}};
  EXPECT_EQ(got, want);
}

TEST(EvalTest, OrderByMixedTypesIsATotalOrder) {
  Fixture f;
  std::string err;
  auto rows = f.Run(
      "SELECT _value AS v FROM foreach(row=[3, \"b\", NULL, 1.5, [2], \"a\", TRUE, -1, [], \"10\", dict(x=1)]) "
      "ORDER BY v",
      Limits(), &err);
  // Numbers (booleans as 0/1) first, then texts, lists, and nulls (the
  // dict element is a row of its own, without _value) last.
  std::vector<std::string> want = {R"({"v":-1})",   R"({"v":true})", R"({"v":1.5})", R"({"v":3})",
                                   R"({"v":"10"})", R"({"v":"a"})",  R"({"v":"b"})", R"({"v":[]})",
                                   R"({"v":[2]})",  R"({"v":null})", R"({"v":null})"};
  EXPECT_EQ(rows, want);
  auto desc = f.Run("SELECT _value AS v FROM foreach(row=[2, \"x\", 1, \"y\"]) ORDER BY v DESC", Limits(), &err);
  EXPECT_EQ(desc, (std::vector<std::string>{R"({"v":"y"})", R"({"v":"x"})", R"({"v":2})", R"({"v":1})"}));
  // Several keys; equal keys keep their input order.
  auto multi = f.Run(
      "SELECT * FROM foreach(row=[dict(a=1, b=2, i=0), dict(a=0, b=5, i=1), dict(a=1, b=1, i=2), dict(a=1, b=2, "
      "i=3)]) ORDER BY a, b DESC",
      Limits(), &err);
  EXPECT_EQ(multi, (std::vector<std::string>{R"({"a":0,"b":5,"i":1})", R"({"a":1,"b":2,"i":0})",
                                             R"({"a":1,"b":2,"i":3})", R"({"a":1,"b":1,"i":2})"}));
}

TEST(EvalTest, GroupByKeepsTypesApart) {
  Fixture f;
  std::string err;
  auto rows = f.Run(
      "SELECT K, count() AS C FROM foreach(row=[1, 1.0, \"1\", 2, TRUE], query={SELECT _value AS K FROM scope()}) "
      "GROUP BY K",
      Limits(), &err);
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"K":1.0,"C":2})", R"({"K":"1","C":1})", R"({"K":2,"C":1})",
                                            R"({"K":true,"C":1})"}));
}

// Every built-in function: one expression, the value it must give.
TEST(FunctionsTest, PureFunctions) {
  struct Case {
    const char* expr;
    const char* value;  // JSON
  } cases[] = {
      {R"~(format(format="%v-%03d|%5s|%-5s|%x|%X|%o|%c|%T|%q|%t|%.2f|%e|%[2]v %[1]v|%d", args=["x", 7, "ab", "cd", 255, 255, 8, 65, 1.5, "q", TRUE, 3.14159, 1234.5678]))~",
       R"~("x-007|   ab|cd   |ff|FF|10|A|float64|\"q\"|true|3.14|1.234568e+03|7 x|7")~"},
      {R"~(format(format="%v %v", args=["a"]))~", R"~("a %!v(MISSING)")~"},
      {R"~(format(format="%v", args=["a", 2]))~", R"~("a%!(EXTRA int64=2)")~"},
      {R"~(format(format="%02x", args="Hi"))~", R"~("4869")~"},
      {R"~(format(format="%999999999d", args=1))~", nullptr},  // width capped: checked below
      {R"~(timestamp_format(time=timestamp(epoch=1630414425), format="2006-01-02 15:04:05 Mon Jan _2 PM .000 Z07:00 MST"))~",
       R"~("2021-08-31 12:53:45 Tue Aug 31 PM .000 Z UTC")~"},
      {R"~(timestamp_format(time=1630414425, format="RFC1123"))~", R"~("Tue, 31 Aug 2021 12:53:45 UTC")~"},
      {R"~(timestamp(string="2021-08-31T12:53:45.5+02:00"))~", R"~("2021-08-31T10:53:45.5Z")~"},
      {R"~(timestamp(string="31/08/2021", format="02/01/2006"))~", R"~("2021-08-31T00:00:00Z")~"},
      {R"~(timestamp(winfiletime=132748880250000000))~", R"~("2021-08-31T12:53:45Z")~"},
      {R"~(timestamp(epoch=1630414425123456))~", R"~("2021-08-31T12:53:45.123456Z")~"},
      {R"~(timestamp(epoch=1630414425.25))~", R"~("2021-08-31T12:53:45.25Z")~"},
      {R"~(timestamp(cocoatime=0))~", R"~("2001-01-01T00:00:00Z")~"},
      {R"~(timestamp(mactime=0))~", R"~("1904-01-01T00:00:00Z")~"},
      {R"~(timestamp(epoch=-62135596800))~", R"~("0001-01-01T00:00:00Z")~"},
      {R"~(timestamp(epoch="nonsense"))~", "null"},
      {R"~(timestamp(epoch=1630414425).String)~", R"~("2021-08-31 12:53:45 +0000 UTC")~"},
      {R"~([timestamp(epoch=1630414425).Weekday, timestamp(epoch=1630414425).YearDay, timestamp(epoch=1).UnixMilli])~",
       "[2,243,1000]"},
      {R"~(timestamp(epoch=1630414425) = 1630414425)~", "true"},
      {R"~(timestamp(epoch=1630414425) < "2022-01-01T00:00:00Z")~", "true"},
      {R"~(upcase(string="straße é"))~", R"~("STRASSE É")~"},
      {R"~(lowcase(string="ÉCOLE"))~", R"~("école")~"},
      {R"~([len(list="hello"), len(list=[1,2]), len(list=dict(a=1)), len(list=NULL)])~", "[5,2,1,0]"},
      {R"~(split(string="a1b22c", sep="[0-9]+"))~", R"~(["a","b","c"])~"},
      {R"~(split(string="a,,b", sep_string=","))~", R"~(["a","","b"])~"},
      {R"~(join(array=["a", 1, TRUE]))~", R"~("a1true")~"},
      {R"~([str(str=1.5), str(str=[1]), str(str=1e21), str(str=NULL), str(str=1000000.0)])~",
       R"~(["1.5","[1]","1e+21","","1e+06"])~"},
      {R"~([int(int="42"), int(int=-3.9), int(int="x"), int(int=TRUE)])~", "[42,-3,0,1]"},
      {R"~([atoi(string="0x1F"), atoi(string="-0b101"), atoi(string="1_000"), atoi(string="017"), atoi(string="zz")])~",
       "[31,-5,1000,15,null]"},
      {R"~([parse_float(string="1.5"), parse_float(string="x")])~", "[1.5,null]"},
      {R"~([if(condition=1 > 2, then="y", else="n"), if(condition=TRUE, then="y"), if(condition=FALSE, then="y")])~",
       R"~(["n","y",null])~"},
      {R"~(if(condition={SELECT 0 AS x FROM scope()}, then="has rows"))~", R"~("has rows")~"},
      {R"~([get(item=[dict(foo=3), 2], member="0.foo"), get(item=dict(a=[1,2]), member="a", field=-1), get(item=dict(a=1), field="b", default="none")])~",
       R"~([3,2,"none"])~"},
      {R"~(set(item=dict(x=1), field="y", value=2))~", R"~({"x":1,"y":2})~"},
      {R"~(array(_=[1,2], b=3, c=[4]))~", "[1,2,3,[4]]"},
      {R"~(to_dict(item={SELECT "a" AS _key, 1 AS _value FROM scope()}))~", R"~({"a":1})~"},
      {R"~(items(item=dict(a=1))._key)~", R"~(["a"])~"},
      {R"~([slice(list=[1,2,3], start=0, end=2), slice(list=[1,2,3], start=-2)])~", "[[1,2],[2,3]]"},
      {R"~([all(items=[1, 2]), all(items=[1, 0]), any(items=[0, 2]), any(items=[]), all(items=[])])~",
       "[true,false,true,false,true]"},
      {R"~([all(items=["ab", "ac"], regex="^a"), any(items=[1, 5], filter="x=>x > 4")])~", "[true,true]"},
      {R"~([filter(list=[1,2,3], condition="x=>x > 1"), filter(list=["a", "bb"], regex="b")])~", R"~([[2,3],["bb"]])~"},
      {R"~(eval(func="x=>1+1"))~", "2"},
      {R"~(regex_replace(source="a1b22", re="([a-z])([0-9]+)", replace="$2$1|${1}|$$"))~", R"~("1a|a|$22b|b|$")~"},
      {R"~(regex_replace(source="ab", re="b", replace_lambda="x=>upcase(string=x)"))~", R"~("aB")~"},
      {R"~(regex_transform(source="hello world", map=dict(`hello`="hi", `o`="0")))~", R"~("hi w0rld")~"},
      {R"~(parse_string_with_regex(string="k=v", regex="(?P<K>\\w)=(?P<V>\\w)"))~", R"~({"K":"k","V":"v"})~"},
      // Keys in the order of the groups, pattern after pattern; an unmatched group is "".
      {R"~(parse_string_with_regex(string="user=bob id=7", regex=["(?P<Z>\\w+)=(\\w+) (?P<A>\\w+)", "id=(?P<Id>\\d+)(?P<B>x)?", "(?P<A>.)"]))~",
       R"~({"Z":"user","A":"id","Id":"7","B":""})~"},
      {R"~([strip(string=">>x<<", prefix=">>", suffix="<<"), strip(string=" \tp\n")])~", R"~(["x","p"])~"},
      {R"~([substr(str="abcdef", start=1, end=3), substr(str="abc", start=2), substr(str="abc", start=5)])~",
       R"~(["bc","c",""])~"},
      {R"~([humanize(bytes=82854982), humanize(ibytes=1024), humanize(comma=1230), humanize(comma=-1234567), humanize(bytes=5)])~",
       R"~(["83 MB","1.0 KiB","1,230","-1,234,567","5 B"])~"},
      {R"~([humanize(time=now() - 7200), humanize(time=now() + 90)])~", R"~(["2 hours ago","1 minute from now"])~"},
      {R"~([base64encode(string="hello"), base64decode(string="aGVsbG8="), base64decode(string="aGVsbG8"), base64decode(string="!!")])~",
       R"~(["aGVsbG8=","hello","hello",null])~"},
      {R"~(serialize(item=[1]))~", R"~("[1]")~"},
      {R"~(serialize(item=dict(a=1, b="x"), format="yaml"))~", R"~("a: 1\nb: x")~"},
      {R"~(serialize(item=[dict(a=1, b="x,y"), dict(a=2)], format="csv"))~", R"~("a,b\n1,\"x,y\"\n2,\n")~"},
      {R"~(encode(string="ab", type="hex"))~", R"~("6162")~"},
      {R"~(parse_json(data='{"a":[1,2]}').a[1])~", "2"},
      {R"~([parse_json_array(data='[1, "x"]'), parse_json(data='{'), parse_json_array(data='{}')])~",
       R"~([[1,"x"],null,null])~"},
      {R"~([unhex(string="414243"), unhex(string="4"), rot13(string="Hello")])~", R"~(["ABC",null,"Uryyb"])~"},
      {R"~(utf16(string=utf16_encode(string="hé")))~", R"~("hé")~"},
      {R"~(utf16_encode(string="A"))~", "\"A\\u0000\""},
      {R"~([entropy(string="aabb"), entropy(string="")])~", "[1.0,0.0]"},
      {R"~(gunzip(string=base64decode(string="H4sIAAAAAAACA8tIzcnJBwCGphA2BQAAAA==")))~", R"~("hello")~"},
      {R"~(gunzip(string="not gzip"))~", "null"},
      {R"~([base85decode(string="87cURDZ"), base85decode(string="<~87cURDZ~>"), base85decode(string="z")])~",
       "[\"Hello\",\"Hello\",\"\\u0000\\u0000\\u0000\\u0000\"]"},
      {R"~(xor(string=xor(string="abc", key="k"), key="k"))~", R"~("abc")~"},
      {R"~(hash(path="abc", accessor="data"))~",
       R"~({"MD5":"900150983cd24fb0d6963f7d28e17f72","SHA1":"a9993e364706816aba3e25717850c26c9cd0d89d",)~"
       R"~("SHA256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})~"},
      {R"~(hash(path="abc", accessor="data", hashselect="SHA1"))~",
       R"~({"SHA1":"a9993e364706816aba3e25717850c26c9cd0d89d"})~"},
      {R"~(hash(path="/nonexistent/file"))~", "null"},  // no such file
      {R"~([typeof(x=1), typeof(a="s"), typeof(x=1.5), typeof(x=timestamp(epoch=1)), typeof(x=NULL), typeof(x=[]), typeof(x=dict())])~",
       R"~(["int64","string","float64","time.Time","<nil>","[]interface {}","*ordereddict.Dict"])~"},
      {R"~([basename(path="/usr/bin/ls"), dirname(path="/usr/bin/ls"), dirname(path="ls"), path_join(components=["a/", "/b", "c"])])~",
       R"~(["ls","/usr/bin",".","a/b/c"])~"},
      {R"~([version(function="format"), version(plugin="foreach"), version(plugin="nope")])~", "[1,1,null]"},
      {R"~(log(message="engine test %v", args=1))~", "true"},
      {R"~([now() > 1600000000, now(ns=TRUE) / now() > 900000000])~", "[true,true]"},
      {R"~(info().OS)~", R"~("linux")~"},
      {R"~([[1, 2] + [3], "ab" * 3, 3 * "ab", 5 - 2.5, 10 / 4, 1 / 0, NULL + 1, -"x", timestamp(epoch=100) - 40])~",
       R"~([[1,2,3],"ababab","ababab",2.5,2.5,null,null,null,60])~"},
      {R"~(9223372036854775807 + 1 > 9223372036854775807)~", "true"},
      {R"~([dict(a=1, b=2).Keys, dict(a=1).Values, dict(a=1).Len, dict(a=1).String])~",
       R"~([["a","b"],[1],1,"{\"a\":1}"])~"},
      {R"~("x" =~ "(?-i)X")~", "false"},
      {R"~([NULL =~ ".", NULL =~ "x", [1, 22] =~ "^2", TRUE =~ "rue"])~", "[true,false,true,true]"},
      {R"~([5 IN "a5b", "a" IN [1, "a"], 1 IN [1.0], "k" IN dict(k=NULL), [1] IN [[1]]])~",
       "[true,true,true,true,true]"},
  };
  Fixture f;
  for (const auto& c : cases) {
    std::string err;
    auto rows = f.Run(std::string("SELECT ") + c.expr + " AS v FROM scope()", Limits(), &err);
    ASSERT_EQ(rows.size(), 1u) << c.expr << " " << err;
    EXPECT_EQ(err, "") << c.expr;
    auto v = Value::parse(rows[0])["v"];
    if (!c.value) {
      EXPECT_EQ(v.get<std::string>().size(), 1000u) << c.expr;
      continue;
    }
    EXPECT_EQ(v.dump(), Value::parse(c.value).dump()) << c.expr;
  }
}

TEST(FunctionsTest, AggregatesKeepStatePerGroup) {
  Fixture f;
  std::string err;
  auto rows = f.Run(
      "SELECT count() AS c, sum(item=_value) AS s, min(item=_value) AS mn, max(items=_value) AS mx, rate(x=_value * "
      "10, y=_value) AS r FROM range(end=3)",
      Limits(), &err);
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"c":1,"s":0,"mn":0,"mx":0,"r":null})",
                                            R"({"c":2,"s":1,"mn":0,"mx":1,"r":10.0})",
                                            R"({"c":3,"s":3,"mn":0,"mx":2,"r":10.0})"}));
  auto bins = f.Run(
      "SELECT X, min(item=Y) AS Lo, max(item=Y) AS Hi, enumerate(items=Y) AS All FROM foreach(row=[dict(X=1, Y=5), "
      "dict(X=2, Y=1), dict(X=1, Y=3)]) GROUP BY X",
      Limits(), &err);
  EXPECT_EQ(bins,
            (std::vector<std::string>{R"({"X":1,"Lo":3,"Hi":5,"All":[5,3]})", R"({"X":2,"Lo":1,"Hi":1,"All":[1]})"}));
}

// Queries built to cost without bound: each ends early, with an error row
// naming the limit, instead of holding memory or a processor.
TEST(HostileQueryTest, EndWithAnErrorAtTheirLimit) {
  Limits small;
  small.max_calls_per_row = 10000;
  small.max_memory = 4 << 20;
  std::string doubling_lazy, doubling_bound, doubling_set;
  doubling_lazy = "LET a0 = 1 ";
  doubling_bound = "LET a <= \"xxxxxxxx\" ";
  for (int i = 1; i <= 20; ++i) {
    doubling_lazy +=
        "LET a" + std::to_string(i) + " = [a" + std::to_string(i - 1) + ", a" + std::to_string(i - 1) + "] ";
    doubling_bound += "LET a <= dict(x=a, y=a) ";
  }
  doubling_lazy += "SELECT a20 AS v FROM scope()";
  doubling_bound += "SELECT a AS v FROM scope()";
  struct Case {
    std::string query;
    const char* error;
  } cases[] = {
      // GROUP BY, ORDER BY and kept rows over a million stand-in rows, past
      // a small budget.
      {"SELECT _value AS K, count() AS C FROM range(end=1000000) GROUP BY K", "query memory limit of 4 MiB reached"},
      {"SELECT Pid, count() AS C FROM stand_in(rows=1000000) GROUP BY Pid", "query memory limit of 4 MiB reached"},
      {"SELECT * FROM range(end=1000000) ORDER BY _value DESC", "query memory limit of 4 MiB reached"},
      {"LET all <= SELECT * FROM range(end=1000000) SELECT len(list=all) FROM scope()",
       "query memory limit of 4 MiB reached"},
      {"SELECT len(list={SELECT * FROM range(end=1000000)}) AS n FROM scope()", "query memory limit of 4 MiB reached"},
      {"SELECT enumerate(items=_value) AS e FROM range(end=1000000) GROUP BY 1", "query memory limit of 4 MiB reached"},
      // Definitions that call themselves, directly or through each other.
      {"LET f(n) = f(n=n + 1) SELECT f(n=1) AS v FROM scope()", "nested deeper than 32"},
      {"LET Q = SELECT * FROM scope() LET Q = SELECT * FROM Q SELECT * FROM Q", "nested deeper than 32"},
      {"LET g(x) = 1 LET f(x) = g(x=x) LET g(x) = f(x=x) SELECT g(x=1) AS v FROM scope()", "nested deeper than 32"},
      {"LET R(n) = SELECT * FROM chain(a=R(n=n), b=R(n=n)) SELECT * FROM R(n=1)", "nested deeper than 32"},
      // Fan-out: each level calls the one below twice.
      {"LET f(n) = if(condition=n > 0, then=f(n=n - 1) + f(n=n - 1), else=1) SELECT f(n=25) AS v FROM scope()",
       "more than 10000 function calls"},
      {doubling_lazy, "more than 10000 function calls"},
      // Every function call counts, set() too, for one row.
      {"LET d <= dict() LET f(n) = if(condition=n > 0, then=f(n=n - 1) && f(n=n - 1), else=set(item=d, "
       "field=\"k\", value=n)) SELECT f(n=20) AS v FROM scope()",
       "more than 10000 function calls"},
      // Values that double.
      {doubling_bound, "query memory limit of 4 MiB reached"},
      {"LET D <= dict(x=1) SELECT set(item=D, field=\"x\", value=D), set(item=D, field=\"y\", value=D) FROM "
       "range(end=100)",
       "query memory limit of 4 MiB reached"},
      {"SELECT \"x\" * 1000000000000 AS v FROM scope()",
       "a text repeated by * would be longer than the limit of 64 MiB"},
      {"LET s <= \"x\" * 1000000 SELECT s + s + s + s + s + s + s + s + s + s AS v FROM range(end=1)",
       "query memory limit of 4 MiB reached"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    auto rows = f.Run(c.query, small, &err);
    EXPECT_NE(err.find(c.error), std::string::npos) << c.query.substr(0, 120) << "\n  error: " << err;
  }
}

TEST(HostileQueryTest, StreamingPluginsStopAtLimit) {
  Fixture f;
  std::string err;
  // A cross product of 10^10 rows and a range of 10^18 stream: LIMIT ends them.
  std::string lists = "SELECT * FROM flatten(query={SELECT ";
  for (int i = 0; i < 10; ++i) lists += (i ? ", " : "") + std::string("[0,1,2,3,4,5,6,7,8,9] AS c") + std::to_string(i);
  lists += " FROM scope()}) LIMIT 3";
  EXPECT_EQ(f.Run(lists, Limits(), &err).size(), 3u);
  EXPECT_EQ(f.Run("SELECT * FROM range(end=1000000000000000000) LIMIT 3", Limits(), &err).size(), 3u);
  EXPECT_EQ(err, "");
  // Deeply nested JSON from data is refused, not recursed into.
  auto rows = f.Run("SELECT parse_json(data=\"" + std::string(100000, '[') + "\") AS v FROM scope()", Limits(), &err);
  EXPECT_EQ(rows, std::vector<std::string>{R"({"v":null})"});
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

// Reads rows until they end (a bound of 60 s per row); returns how they ended.
ChanStatus DrainRows(Evaluation& ev) {
  Output o;
  ChanStatus st;
  while ((st = ev.Rows()->Recv(o, {}, runtime::SteadyClock::now() + 60s)) == ChanStatus::kOk) {
  }
  return st;
}

TEST(EvalConcurrencyTest, CancellationEndsThePluginsContextAndRunsDestructors) {
  Fixture f;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto scope = std::make_shared<Scope>();
  auto ev = Evaluation::Start(ctx, f.MustParse("SELECT * FROM stand_in(rows=1000000, delay_ms=1, cleanup=1)"),
                              f.registry, scope);
  Output o;
  ASSERT_EQ(ev->Rows()->Recv(o, {}, runtime::SteadyClock::now() + 60s), ChanStatus::kOk);
  cancel();
  EXPECT_EQ(DrainRows(*ev), ChanStatus::kClosed);
  ev.reset();  // joins the evaluation
  EXPECT_EQ(f.plugin->state()->cleanups.load(), 1);
  auto until = runtime::SteadyClock::now() + 60s;
  while (f.plugin->state()->ended.load() == 0 && runtime::SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.plugin->state()->saw_cancel.load(), 1);
}

TEST(EvalConcurrencyTest, CancellationEndsBuiltinLoops) {
  Fixture f;
  for (const char* q : {"SELECT * FROM range(end=1000000000000000000)",
                        "SELECT count() AS c FROM range(end=1000000000000000000) WHERE FALSE"}) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    auto ev = Evaluation::Start(ctx, f.MustParse(q), f.registry, std::make_shared<Scope>());
    std::this_thread::sleep_for(10ms);
    cancel();
    EXPECT_EQ(DrainRows(*ev), ChanStatus::kClosed) << q;
  }
}

TEST(EvalConcurrencyTest, LimitStopsThePluginEarly) {
  Fixture f;
  EXPECT_EQ(f.Rows("SELECT * FROM stand_in(rows=1000000, delay_ms=1) LIMIT 2").size(), 2u);
  auto until = runtime::SteadyClock::now() + 60s;
  while (f.plugin->state()->ended.load() == 0 && runtime::SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.plugin->state()->saw_cancel.load(), 1);  // cancelled, not run to its end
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
  Output o;
  ASSERT_EQ(ev->Rows()->Recv(o, {}, runtime::SteadyClock::now() + 60s), ChanStatus::kOk);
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
  auto until = runtime::SteadyClock::now() + 60s;
  while (f.plugin->state()->calls.load() == 0 && runtime::SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
  ev.reset();  // nobody read a row: the destructor cancels and joins
  EXPECT_EQ(f.plugin->state()->cleanups.load(), 1);
}

}  // namespace
}  // namespace vql
