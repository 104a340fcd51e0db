// Queries of the kinds management servers send, as the language reference
// has them: the per-row call budget counts each row of each SELECT, a LET
// <= SELECT runs once and is read as stored, and what a query keeps is
// bounded by its bytes, not by a count of rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/stand_in_plugins.h"
#include "query/vql/value.h"

namespace vql {
namespace {

struct Fixture {
  std::shared_ptr<testvql::StandInState> state = std::make_shared<testvql::StandInState>();
  std::shared_ptr<Registry> registry = [this] {
    auto r = std::make_shared<Registry>();
    EXPECT_TRUE(r->Add(std::make_shared<testvql::StandIn>("stand_in", state)).ok());
    return r;
  }();

  // The rows as JSON texts, and the evaluation's error.
  std::vector<std::string> Run(const std::string& text, const Limits& limits = {}, std::string* error = nullptr) {
    std::vector<std::string> out;
    auto q = Parse(text, *registry);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().message());
    if (!q.ok()) return out;
    auto err = RunQuery({}, *q, registry, nullptr, limits, [&](Output&& o) {
      out.push_back(*RowToJSON(o.row));
      return true;
    });
    if (error) *error = err.ok() ? "" : err.message();
    EXPECT_TRUE(error || err.ok()) << text << ": " << err.message();
    return out;
  }
};

// The budget is small here (100 calls) so that the rows that skip past it
// are few hundreds, not hundreds of thousands.
Limits SmallCallBudget() {
  Limits l;
  l.max_calls_per_row = 100;
  return l;
}

TEST(RowCallBudgetTest, EveryRowOfEveryInnerQueryCountsOnItsOwn) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      // foreach's row query and its query, filtering out hundreds of rows.
      {"SELECT * FROM foreach(row={SELECT _value FROM range(end=3000)}, query={SELECT _value AS V FROM scope() WHERE "
       "str(str=_value) = \"2999\"})",
       {R"({"V":2999})"}},
      {"SELECT * FROM chain(a={SELECT _value FROM range(end=3000) WHERE upcase(string=str(str=_value)) = \"2999\"})",
       {R"({"_value":2999})"}},
      // A subquery used as a value, grouping every row into one.
      {"SELECT { SELECT count() AS C FROM range(end=1500) GROUP BY 1 } AS Total FROM scope()", {R"({"Total":1500})"}},
      // The outer row is handed over, then its inner query goes on.
      {"SELECT * FROM foreach(row=[1], query={SELECT _value FROM range(end=1500) WHERE str(str=_value) = \"5\"})",
       {R"({"_value":5})"}},
      // In WHERE, through if(), items(), flatten() and column_filter().
      {"SELECT 1 AS A FROM scope() WHERE { SELECT * FROM range(end=3000) WHERE str(str=_value) = \"2999\" }",
       {R"({"A":1})"}},
      {"SELECT * FROM if(condition=TRUE, then={SELECT _value FROM range(end=3000) WHERE str(str=_value) = "
       "\"2999\"})",
       {R"({"_value":2999})"}},
      {"SELECT _key FROM items(item={SELECT _value FROM range(end=3000) WHERE str(str=_value) = \"7\"})",
       {R"({"_key":0})"}},
      {"SELECT * FROM flatten(query={SELECT _value FROM range(end=3000) WHERE str(str=_value) = \"7\"})",
       {R"({"_value":7})"}},
      {"SELECT * FROM column_filter(query={SELECT _value, 1 AS X FROM range(end=3000) WHERE str(str=_value) = "
       "\"7\"}, include=\"_v\")",
       {R"({"_value":7})"}},
      // A lazy LET read with FROM.
      {"LET q = SELECT _value FROM range(end=3000) WHERE str(str=_value) = \"2999\" SELECT * FROM q",
       {R"({"_value":2999})"}},
      // A function's lambda over a long list: each item counts on its own.
      {"LET L <= SELECT _value FROM range(end=3000) SELECT len(list=filter(list=L._value, condition=\"x=>str(str=x) "
       "!= ''\")) AS N FROM scope()",
       {R"({"N":3000})"}},
      {"SELECT all(items={SELECT _value FROM range(end=3000)}, filter=\"x=>str(str=x._value) != ''\") AS A FROM "
       "scope()",
       {R"({"A":true})"}},
      // foreach over the rows a LET <= SELECT stored, over a list and over
      // a list written out: each item, whatever it comes from, counts the
      // calls of its own query (here two each, in the plugin's arguments).
      {"LET L <= SELECT _value FROM range(end=300) SELECT count() AS c FROM foreach(row=L, query={SELECT * FROM "
       "range(end=int(int=1), step=int(int=1))}) GROUP BY 1",
       {R"({"c":300})"}},
      {"LET L <= SELECT _value FROM range(end=300) SELECT count() AS c FROM foreach(row=L._value, query={SELECT * "
       "FROM range(end=int(int=1), step=int(int=1))}) GROUP BY 1",
       {R"({"c":300})"}},
      {"LET L <= SELECT _value FROM range(end=300) LET one = SELECT * FROM range(end=int(int=1), step=int(int=1)) "
       "SELECT count() AS c FROM foreach(row=L._value, query={SELECT * FROM one}) GROUP BY 1",
       {R"({"c":300})"}},
      {"LET L <= SELECT _value FROM range(end=300) SELECT count() AS c FROM chain(a={SELECT * FROM foreach(row=L, "
       "query={SELECT * FROM range(end=int(int=1))})}) GROUP BY 1",
       {R"({"c":300})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    EXPECT_EQ(f.Run(c.query, SmallCallBudget(), &err), c.rows) << c.query;
    EXPECT_EQ(err, "") << c.query;
  }
}

TEST(RowCallBudgetTest, OneRowPastTheBudgetStillFails) {
  struct Case {
    const char* query;
  } cases[] = {
      // Fan-out of definitions within one row.
      {"LET f(n) = if(condition=n > 0, then=f(n=n - 1) + f(n=n - 1), else=1) SELECT f(n=10) AS v FROM scope()"},
      // One row of an inner query, fanning out.
      {"LET f(n) = if(condition=n > 0, then=f(n=n - 1) + f(n=n - 1), else=1) SELECT * FROM foreach(row=[1, 2], "
       "query={SELECT f(n=10) AS v FROM scope()})"},
      // One lambda call that fans out.
      {"LET f(n) = if(condition=n > 0, then=f(n=n - 1) + f(n=n - 1), else=1) SELECT filter(list=[1], "
       "condition=\"x=>f(n=10)\") AS v FROM scope()"},
      // One item of a stored LET, and of a list, whose query's arguments
      // fan out.
      {"LET f(n) = if(condition=n > 0, then=f(n=n - 1) + f(n=n - 1), else=1) LET L <= SELECT _value FROM "
       "range(end=2) SELECT * FROM foreach(row=L, query={SELECT * FROM range(end=f(n=10))})"},
      {"LET f(n) = if(condition=n > 0, then=f(n=n - 1) + f(n=n - 1), else=1) SELECT * FROM foreach(row=[1, 2], "
       "query={SELECT * FROM range(end=f(n=10))})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    f.Run(c.query, SmallCallBudget(), &err);
    EXPECT_EQ(err, "more than 100 function calls for one row") << c.query;
  }
}

TEST(StoredLetTest, RunsOnceWhereverItIsRead) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"LET x <= SELECT * FROM stand_in(rows=2) SELECT Pid FROM x SELECT Pid FROM x",
       {R"({"Pid":0})", R"({"Pid":1})", R"({"Pid":0})", R"({"Pid":1})"}},
      {"LET x <= SELECT Pid FROM stand_in(rows=2) SELECT * FROM foreach(row=x)", {R"({"Pid":0})", R"({"Pid":1})"}},
      {"LET x <= SELECT Pid FROM stand_in(rows=2) SELECT * FROM foreach(row=x, query={SELECT Pid * 10 AS P FROM "
       "scope()})",
       {R"({"P":0})", R"({"P":10})"}},
      {"LET x <= SELECT Pid FROM stand_in(rows=1) SELECT * FROM chain(a=x, b=x)", {R"({"Pid":0})", R"({"Pid":0})"}},
      {"LET x <= SELECT Pid FROM stand_in(rows=1) SELECT * FROM if(condition=x, then=x, else=x)", {R"({"Pid":0})"}},
      {"LET x <= SELECT Pid FROM stand_in(rows=1) SELECT * FROM switch(a=x, b=x)", {R"({"Pid":0})"}},
      {"LET x <= SELECT Pid, [1, 2] AS L FROM stand_in(rows=1) SELECT * FROM flatten(query=x)",
       {R"({"Pid":0,"L":1})", R"({"Pid":0,"L":2})"}},
      {"LET x <= SELECT Pid, Name FROM stand_in(rows=1) SELECT * FROM column_filter(query=x, include=\"Pid\")",
       {R"({"Pid":0})"}},
      {"LET x <= SELECT Pid FROM stand_in(rows=2) SELECT * FROM foreach(row=[1, 2, 3], query={SELECT * FROM x})",
       {R"({"Pid":0})", R"({"Pid":1})", R"({"Pid":0})", R"({"Pid":1})", R"({"Pid":0})", R"({"Pid":1})"}},
      // As a value, as a call, and through items().
      {"LET x <= SELECT Pid FROM stand_in(rows=2) SELECT x.Pid AS P, len(list=x) AS N, x[1] AS R FROM scope() "
       "SELECT * FROM x()",
       {R"({"P":[0,1],"N":2,"R":{"Pid":1}})", R"({"Pid":0})", R"({"Pid":1})"}},
      {"LET x <= SELECT Pid FROM stand_in(rows=2) SELECT _key, _value FROM items(item=x)",
       {R"({"_key":0,"_value":{"Pid":0}})", R"({"_key":1,"_value":{"Pid":1}})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Run(c.query), c.rows) << c.query;
    EXPECT_EQ(f.state->calls.load(), 1) << c.query;
  }
}

// What hides a LET for a plain read hides it for an index, a column and
// len() too: a row field, a parameter, a SELECT's alias it sees.
TEST(StoredLetTest, WhatHidesTheNameHidesItsStoredRows) {
  const std::string let = "LET x <= SELECT _value AS v FROM range(end=5) ";
  struct Case {
    std::string query;
    std::vector<std::string> rows;
  } cases[] = {
      {let + "SELECT 'abc' AS x, len(list=x) AS d, x[0] AS b, x.v AS m FROM scope()",
       {R"({"x":"abc","d":3,"b":"a","m":null})"}},
      {let + "SELECT 'abc' AS x FROM scope() WHERE len(list=x) = 3 AND x[1] = 'b'", {R"({"x":"abc"})"}},
      // A column before the alias still sees the LET.
      {let + "SELECT len(list=x) AS d, x[0].v AS b, 'abc' AS x FROM scope()", {R"({"d":5,"b":0,"x":"abc"})"}},
      {let + "SELECT len(list=x) AS d, x[0] AS b, x.v AS m FROM foreach(row=[dict(x=[7, 8])])",
       {R"({"d":2,"b":7,"m":[null,null]})"}},
      {let + "LET f(x) = len(list=x) SELECT f(x='abcd') AS d FROM scope()", {R"({"d":4})"}},
      {let + "SELECT len(list=x) AS d, x[4].v AS b FROM scope()", {R"({"d":5,"b":4})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    EXPECT_EQ(f.Run(c.query, Limits(), &err), c.rows) << c.query;
    EXPECT_EQ(err, "") << c.query;
  }
}

// A column of stored rows, read where they lie (only that member decoded),
// is what the same column of a list of the same rows is: the exact name
// first, else one equal ignoring case; null where a row lacks it.
TEST(StoredLetTest, AColumnOfStoredRowsIsTheColumnOfTheirList) {
  const std::string rows =
      "[dict(Pid=1, Name='a', Cmd=dict(argv=['x', 'y'], n=2), pid=7), dict(Name='b'), dict(PID=3, Name=NULL), "
      "dict(Cmd=[1, [2, 3]], Pid=4.5, Extra='z' * 3, Bin=timestamp(epoch=10)), dict(pId=9, PiD=10)]";
  for (const char* name : {"Pid", "pid", "PID", "Name", "name", "Cmd", "Extra", "Bin", "Missing", "_value"}) {
    Fixture f;
    std::string query = "LET L <= " + rows + " LET s <= SELECT * FROM foreach(row=L) SELECT s." + name +
                        " AS stored, L." + name + " AS list FROM scope()";
    std::vector<std::string> out = f.Run(query);
    ASSERT_EQ(out.size(), 1u) << query;
    Value row = Value::parse(out[0]);
    EXPECT_EQ(row["stored"], row["list"]) << query;
    EXPECT_EQ(row["stored"].size(), 5u) << query;
  }
  // The same through a whole query.
  Fixture f;
  EXPECT_EQ(f.Run("LET s <= SELECT _value AS Pid, str(str=_value) AS Name, [_value] AS L FROM range(end=5) SELECT "
                  "_value FROM range(end=8) WHERE _value IN s.Pid AND str(str=_value) IN s.name"),
            (std::vector<std::string>{R"({"_value":0})", R"({"_value":1})", R"({"_value":2})", R"({"_value":3})",
                                      R"({"_value":4})"}));
}

// A column read once is kept with the rows: read again it is the same,
// and it goes with them when the name is bound again or the rows become a
// list.
TEST(StoredLetTest, AKeptColumnGoesWithItsRows) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"LET s <= SELECT _value AS Pid FROM range(end=3) SELECT s.Pid AS a, s.Pid AS b, s.pid AS c FROM scope() "
       "LET s <= SELECT _value * 10 AS Pid FROM range(end=2) SELECT s.Pid AS a FROM scope()",
       {R"({"a":[0,1,2],"b":[0,1,2],"c":[0,1,2]})", R"({"a":[0,10]})"}},
      {"LET s <= SELECT _value AS Pid FROM range(end=3) SELECT s.Pid AS a, len(list=s) AS n FROM scope() "
       "SELECT s AS all, s.Pid AS a FROM scope()",
       {R"({"a":[0,1,2],"n":3})", R"({"all":[{"Pid":0},{"Pid":1},{"Pid":2}],"a":[0,1,2]})"}},
      {"LET s <= SELECT _value AS Pid FROM range(end=3000) SELECT count() AS c FROM range(end=3300, step=11) WHERE "
       "_value IN s.Pid AND NOT _value + 3000 IN s.Pid GROUP BY 1",
       {R"({"c":273})"}},
  };
  // Kept (the default budget), and decoded at each read (a budget whose
  // share for kept columns is just too small for a column of 3,000).
  Limits small;
  small.max_memory = 190000;
  for (const auto& c : cases) {
    for (const Limits& limits : {Limits(), small}) {
      Fixture f;
      std::string err;
      EXPECT_EQ(f.Run(c.query, limits, &err), c.rows) << c.query << " in " << limits.max_memory;
      EXPECT_EQ(err, "") << c.query;
    }
  }
}

TEST(StoredLetTest, ReadsTheStoredRowsNotARunInTheReadingScope) {
  Fixture f;
  // How servers bind a csv parameter: the new rows from the old text.
  EXPECT_EQ(f.Run("LET Param <= \"Name,Size\\nlog,3\\n\" LET Param <= SELECT * FROM parse_csv(filename=Param, "
                  "accessor='data') SELECT * FROM Param SELECT len(list=Param) AS N FROM scope()"),
            (std::vector<std::string>{R"({"Name":"log","Size":"3"})", R"({"N":1})"}));
  // The rows were taken while Lim was 0.
  EXPECT_EQ(f.Run("LET Lim <= 0 LET x <= SELECT _value FROM range(end=3) WHERE _value > Lim LET Lim <= 1 "
                  "SELECT * FROM x"),
            (std::vector<std::string>{R"({"_value":1})", R"({"_value":2})"}));
  // A lazy LET runs again where it is read.
  EXPECT_EQ(f.Run("LET Lim <= 0 LET x = SELECT _value FROM range(end=3) WHERE _value > Lim LET Lim <= 1 "
                  "SELECT * FROM x"),
            (std::vector<std::string>{R"({"_value":2})"}));
  // The accumulating idiom: the new value is made from the old one.
  EXPECT_EQ(f.Run("LET x <= SELECT 1 AS A FROM scope() LET x <= SELECT * FROM chain(a=x, b={SELECT 2 AS A FROM "
                  "scope()}) SELECT * FROM x"),
            (std::vector<std::string>{R"({"A":1})", R"({"A":2})"}));
  std::string idiom = "LET x <= SELECT 0 AS A FROM scope() ";
  for (int i = 1; i < 50; ++i)
    idiom += "LET x <= SELECT * FROM chain(a=x, b={SELECT " + std::to_string(i) + " AS A FROM scope()}) ";
  idiom += "SELECT count() AS N FROM x GROUP BY 1";
  EXPECT_EQ(f.Run(idiom), (std::vector<std::string>{R"({"N":50})"}));
  // A LET = SELECT still runs at each reference.
  Fixture g;
  EXPECT_EQ(g.Run("LET x = SELECT Pid FROM stand_in(rows=1) SELECT * FROM x SELECT * FROM x").size(), 2u);
  EXPECT_EQ(g.state->calls.load(), 2);
}

// A fiftieth of the default budget over a fiftieth of a million rows: the
// same room per row as a million rows in the default budget (the agent's
// own end-to-end test runs the million).
Limits FiftiethOfTheBudget() {
  Limits l;
  l.max_memory = kQueryMemoryBytes / 50;
  return l;
}

TEST(BoundsByBytesTest, ManyShortRowsSortedGroupedAndStored) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT _value FROM range(end=20000) ORDER BY _value DESC LIMIT 2",
       {R"({"_value":19999})", R"({"_value":19998})"}},
      {"SELECT count() AS N FROM chain(a={SELECT * FROM range(end=20000) ORDER BY _value DESC}) GROUP BY 1",
       {R"({"N":20000})"}},
      {"SELECT count() AS N, max(item=_value) AS M FROM range(end=20000) GROUP BY 1", {R"({"N":20000,"M":19999})"}},
      {"LET x <= SELECT _value, format(format=\"line %d of the log\", args=_value) AS Line FROM range(end=20000) "
       "SELECT count() AS N FROM x GROUP BY 1",
       {R"({"N":20000})"}},
      {"LET x <= SELECT _value FROM range(end=20000) SELECT _value FROM x ORDER BY _value DESC LIMIT 1",
       {R"({"_value":19999})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    auto rows = f.Run(c.query, FiftiethOfTheBudget(), &err);
    EXPECT_EQ(err, "") << c.query;
    EXPECT_EQ(rows, c.rows) << c.query;
  }
}

TEST(BoundsByBytesTest, ListsPastAHundredThousandItems) {
  Fixture f;
  std::string err;
  EXPECT_EQ(
      f.Run("LET L <= SELECT _value FROM range(end=150000) SELECT len(list=filter(list=L._value, "
            "condition=\"x=>x > 49999\")) AS N, all(items=L._value, filter=\"x=>x >= 0\") AS A, "
            "any(items=L._value, filter=\"x=>x = 149999\") AS Y, len(list={SELECT _value FROM range(end=150000)}) AS M "
            "FROM scope()",
            Limits(), &err),
      (std::vector<std::string>{R"({"N":100000,"A":true,"Y":true,"M":150000})"}));
  EXPECT_EQ(err, "");
}

TEST(BoundsByBytesTest, GroupsPastAHundredThousand) {
  Fixture f;
  std::string err;
  auto rows = f.Run("SELECT _value AS K, count() AS C FROM range(end=150000) GROUP BY K", Limits(), &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(rows.size(), 150000u);
  EXPECT_EQ(rows.back(), R"({"K":149999,"C":1})");
}

TEST(GroupByTest, EachGroupKeepsItsLastRowAndItsAggregates) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      // Rows of a group that grow outgrow their place, many times over (the
      // table moves its rows to fresh storage on the way).
      {"SELECT X, len(list=S) AS L, C, F FROM chain(a={SELECT X, \"x\" * N AS S, count() AS C, min(item=N) AS F "
       "FROM foreach(row={SELECT _value AS N, str(str=_value)[-1:] AS X FROM range(end=3000)}) GROUP BY X})",
       {R"({"X":"0","L":2990,"C":300,"F":0})", R"({"X":"1","L":2991,"C":300,"F":1})",
        R"({"X":"2","L":2992,"C":300,"F":2})", R"({"X":"3","L":2993,"C":300,"F":3})",
        R"({"X":"4","L":2994,"C":300,"F":4})", R"({"X":"5","L":2995,"C":300,"F":5})",
        R"({"X":"6","L":2996,"C":300,"F":6})", R"({"X":"7","L":2997,"C":300,"F":7})",
        R"({"X":"8","L":2998,"C":300,"F":8})", R"({"X":"9","L":2999,"C":300,"F":9})"}},
      // An aggregate first met in a later group, and one met by some groups
      // only.
      {"SELECT X, if(condition=X > 1, then=count(), else=0) AS C, sum(item=Y) AS S FROM foreach(row=[dict(X=1, "
       "Y=1), dict(X=2, Y=2), dict(X=1, Y=3), dict(X=3, Y=4), dict(X=2, Y=5)]) GROUP BY X",
       {R"({"X":1,"C":0,"S":4})", R"({"X":2,"C":2,"S":7})", R"({"X":3,"C":1,"S":4})"}},
      // A grouped rate() column gives the group's last rate, not null.
      {"SELECT X, rate(x=Y * 10, y=Y) AS R FROM foreach(row=[dict(X=1, Y=1), dict(X=1, Y=2), dict(X=2, Y=1), "
       "dict(X=1, Y=4)]) GROUP BY X",
       {R"({"X":1,"R":10.0})", R"({"X":2,"R":null})"}},
      // Groups sorted, and limited.
      {"SELECT X, count() AS C FROM foreach(row=[dict(X=\"b\"), dict(X=\"a\"), dict(X=\"b\")]) GROUP BY X ORDER "
       "BY C DESC LIMIT 1",
       {R"({"X":"b","C":2})"}},
      // Keys of several values, of every kind.
      {"SELECT A, B, count() AS C FROM foreach(row=[dict(A=1, B=\"1\"), dict(A=1, B=1), dict(A=1.0, B=\"1\"), "
       "dict(A=[1], B=dict(k=1)), dict(A=[1], B=dict(k=1))]) GROUP BY A, B",
       {R"({"A":1.0,"B":"1","C":2})", R"({"A":1,"B":1,"C":1})", R"({"A":[1],"B":{"k":1},"C":2})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    EXPECT_EQ(f.Run(c.query, Limits(), &err), c.rows) << c.query;
    EXPECT_EQ(err, "") << c.query;
  }
}

TEST(GroupByTest, EachColumnIsComputedOncePerRow) {
  Fixture f;
  // A key column read from a plugin: once per row, not again for the
  // group's row.
  EXPECT_EQ(f.Run("SELECT count() AS c, {SELECT Pid FROM stand_in(rows=1)} AS k FROM range(end=4) GROUP BY k"),
            (std::vector<std::string>{R"({"c":4,"k":0})"}));
  EXPECT_EQ(f.state->calls.load(), 4);

  // A random key: each bin shows the key it was grouped by, so the bins'
  // keys differ.
  std::vector<std::string> rows = f.Run("SELECT count() AS c, rand(range=2) AS r FROM range(end=200) GROUP BY r");
  ASSERT_EQ(rows.size(), size_t{2});
  EXPECT_NE(rows[0].substr(rows[0].find("\"r\"")), rows[1].substr(rows[1].find("\"r\"")));

  // A column that met an aggregate is computed again with the group's: in
  // WHERE, count() numbers every row; in the group's row, its rows.
  EXPECT_EQ(f.Run("SELECT count() AS c, _value =~ \"[02468]\" AS k FROM range(end=10) WHERE c < 100 GROUP BY k"),
            (std::vector<std::string>{R"({"c":5,"k":true})", R"({"c":5,"k":false})"}));
}

// An aggregate's state stays with its group whichever of the group's rows
// reach the call: a row that skips it keeps what the group gathered.
TEST(GroupByTest, StatesStayWithTheirGroupWhenARowSkipsTheCall) {
  const std::string from = " FROM range(end=10) GROUP BY k";
  const std::string k = "SELECT [0,1,2,0,1,2,0,1,2,0][_value] AS k, count() AS c, ";
  struct Case {
    std::string query;
    std::vector<std::string> rows;
  } cases[] = {
      {k + "if(condition=_value != 5, then=enumerate(items=_value)) AS e" + from,
       {R"({"k":0,"c":4,"e":[0,3,6,9]})", R"({"k":1,"c":3,"e":[1,4,7]})", R"({"k":2,"c":3,"e":[2,8]})"}},
      {k + "len(list=if(condition=_value != 5, then=enumerate(items=_value))) AS e" + from,
       {R"({"k":0,"c":4,"e":4})", R"({"k":1,"c":3,"e":3})", R"({"k":2,"c":3,"e":2})"}},
      {k + "_value != 5 AND len(list=enumerate(items=_value)) = 2 AS e" + from,
       {R"({"k":0,"c":4,"e":false})", R"({"k":1,"c":3,"e":false})", R"({"k":2,"c":3,"e":true})"}},
      {k + "_value = 5 OR len(list=enumerate(items=_value)) = 2 AS e" + from,
       {R"({"k":0,"c":4,"e":false})", R"({"k":1,"c":3,"e":false})", R"({"k":2,"c":3,"e":true})"}},
      // The other aggregates the same way.
      {k + "if(condition=_value != 5, then=sum(item=_value)) AS e" + from,
       {R"({"k":0,"c":4,"e":18})", R"({"k":1,"c":3,"e":12})", R"({"k":2,"c":3,"e":10})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    EXPECT_EQ(f.Run(c.query, Limits(), &err), c.rows) << c.query;
    EXPECT_EQ(err, "") << c.query;
  }
}

// A column that reads a column computed through an aggregate is computed
// again with the group's states, as that column is, even when WHERE
// computed both with the whole query's.
TEST(GroupByTest, ColumnsReadingAnAggregatedColumnTakeTheGroups) {
  const std::string k = "SELECT [0,1,2,0,1,2,0,1,2,0][_value] AS k, count() AS c, ";
  const std::string where = " FROM range(end=10) WHERE k >= 0 AND c > 0 AND d >= 0 GROUP BY k";
  struct Case {
    std::string query;
    std::vector<std::string> rows;
  } cases[] = {
      {k + "c * 10 AS d" + where, {R"({"k":0,"c":4,"d":40})", R"({"k":1,"c":3,"d":30})", R"({"k":2,"c":3,"d":30})"}},
      {k + "str(str=c) AS d" + where,
       {R"({"k":0,"c":4,"d":"4"})", R"({"k":1,"c":3,"d":"3"})", R"({"k":2,"c":3,"d":"3"})"}},
      {k + "[c] AS d FROM range(end=10) WHERE k >= 0 AND c > 0 AND len(list=d) > 0 GROUP BY k",
       {R"({"k":0,"c":4,"d":[4]})", R"({"k":1,"c":3,"d":[3]})", R"({"k":2,"c":3,"d":[3]})"}},
      // Through a chain of two.
      {k + "c * 10 AS e, e + 1 AS d" + where,
       {R"({"k":0,"c":4,"e":40,"d":41})", R"({"k":1,"c":3,"e":30,"d":31})", R"({"k":2,"c":3,"e":30,"d":31})"}},
      // Sorted by it.
      {k + "c * 10 AS d" + where + " ORDER BY d DESC",
       {R"({"k":0,"c":4,"d":40})", R"({"k":1,"c":3,"d":30})", R"({"k":2,"c":3,"d":30})"}},
      // Without WHERE, as it was.
      {k + "c * 10 AS d FROM range(end=10) GROUP BY k",
       {R"({"k":0,"c":4,"d":40})", R"({"k":1,"c":3,"d":30})", R"({"k":2,"c":3,"d":30})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    EXPECT_EQ(f.Run(c.query, Limits(), &err), c.rows) << c.query;
    EXPECT_EQ(err, "") << c.query;
  }
}

TEST(GroupByTest, ManyAggregatesAndSitesMetLate) {
  Fixture f;
  // More call sites than a bin looks through in turn.
  std::string columns;
  for (int i = 0; i < 20; ++i) columns += "count() AS c" + std::to_string(i) + ", ";
  EXPECT_EQ(f.Run("SELECT " + columns + "sum(item=_value) AS s FROM range(end=6) GROUP BY _value =~ \"[024]\""),
            (std::vector<std::string>{
                R"({"c0":3,"c1":3,"c2":3,"c3":3,"c4":3,"c5":3,"c6":3,"c7":3,"c8":3,"c9":3,"c10":3,"c11":3,"c12":3,)"
                R"("c13":3,"c14":3,"c15":3,"c16":3,"c17":3,"c18":3,"c19":3,"s":6})",
                R"({"c0":3,"c1":3,"c2":3,"c3":3,"c4":3,"c5":3,"c6":3,"c7":3,"c8":3,"c9":3,"c10":3,"c11":3,"c12":3,)"
                R"("c13":3,"c14":3,"c15":3,"c16":3,"c17":3,"c18":3,"c19":3,"s":9})"}));
  // A site first met in a later row gets its place after the others.
  EXPECT_EQ(f.Run("SELECT if(condition=_value > 2, then=count(), else=0) AS late, count() AS c FROM range(end=6) "
                  "GROUP BY _value =~ \"[024]\""),
            (std::vector<std::string>{R"({"late":1,"c":3})", R"({"late":2,"c":3})"}));
}

TEST(AggregateViewTest, ReadInsideAnExpressionWithoutCopies) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT len(list=enumerate(items=_value)) AS n FROM range(end=5) GROUP BY 1", {R"({"n":5})"}},
      {"SELECT len(list=enumerate(items=_value)) AS n FROM range(end=5) GROUP BY _value =~ \"[024]\"",
       {R"({"n":3})", R"({"n":2})"}},
      {"SELECT enumerate(items=_value)[-1] AS last, len(list=enumerate(items=_value)) AS n FROM range(end=3)",
       {R"({"last":0,"n":1})", R"({"last":1,"n":2})", R"({"last":2,"n":3})"}},
      // A view of an element still in use while the same call site grows
      // the list: the view keeps the list as it was.
      {"LET e = enumerate(items=_value) SELECT e[0] = e[-1] AS same, len(list=e) AS n FROM range(end=3)",
       {R"({"same":true,"n":3})", R"({"same":false,"n":6})", R"({"same":false,"n":9})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Run(c.query), c.rows) << c.query;
  }
}

// ORDER BY orders as SortCompare orders values, its keys compared where
// they lie in their encoding: numbers, texts, lists (by their first
// element, nested), dicts (by size) and null, under two keys, one
// descending; ties keep the order the rows came in.
TEST(OrderByTest, KeysOfEveryKindSortAsValuesCompare) {
  Fixture f;
  std::string err;
  std::vector<std::string> rows = f.Run(
      "SELECT _value AS v, if(condition=_value =~ \"3$\", then=str(str=_value), else=if(condition=_value =~ "
      "\"[57]$\", then=[[3000 - _value], _value], else=if(condition=_value =~ \"9$\", then=dict(a=1, b=_value), "
      "else=if(condition=_value =~ \"1$\", then=NULL, else=_value / 10)))) AS k, _value =~ \"[02468]$\" AS even "
      "FROM range(end=3000) ORDER BY even DESC, k",
      Limits(), &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(rows.size(), size_t{3000});
  for (size_t i = 1; i < rows.size(); ++i) {
    Value a = Value::parse(rows[i - 1]), b = Value::parse(rows[i]);
    int even = SortCompare(a["even"], b["even"]);
    ASSERT_GE(even, 0) << rows[i - 1] << " before " << rows[i];
    if (even > 0) continue;
    int k = SortCompare(a["k"], b["k"]);
    ASSERT_LE(k, 0) << rows[i - 1] << " before " << rows[i];
    if (k == 0) {
      ASSERT_LT(a["v"].get<int64_t>(), b["v"].get<int64_t>()) << rows[i - 1] << " before " << rows[i];
    }
  }
}

}  // namespace
}  // namespace vql
