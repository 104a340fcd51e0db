#include "query/vql/parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "query/vql/stand_in_plugins.h"

namespace vql {
namespace {

Registry TestRegistry() {
  Registry r;
  EXPECT_TRUE(r.Add(std::make_shared<testvql::StandIn>("stand_in")).ok());
  EXPECT_TRUE(r.Add(std::make_shared<testvql::StandIn>("exec")).ok());
  return r;
}

TEST(ParseTest, ValidQueriesAndTheirTrees) {
  struct Case {
    const char* query;
    const char* tree;
  } cases[] = {
      {"SELECT * FROM stand_in()", "(select * (from stand_in))"},
      {"select * from stand_in() where Name =~ 'x'", "(select * (from stand_in) (where (=~ Name \"x\")))"},
      {"SeLeCt Name, Pid AS p FROM stand_in(rows=5, prefix=\"a\")",
       "(select (as Name Name) (as p Pid) (from stand_in (rows 5) (prefix \"a\")))"},
      {"SELECT Pid = 1 FROM stand_in()", "(select (as Pid = 1 (= Pid 1)) (from stand_in))"},
      {"SELECT * FROM exec(arguments=['ls', '-l'], env=dict(LANG='C', N=1))",
       "(select * (from exec (arguments (list \"ls\" \"-l\")) (env (dict (LANG \"C\") (N 1)))))"},
      {"SELECT * FROM stand_in() WHERE a = 1 OR b = 2 AND NOT c",
       "(select * (from stand_in) (where (or (= a 1) (and (= b 2) (not c)))))"},
      {"SELECT * FROM stand_in() WHERE (a OR b) AND c", "(select * (from stand_in) (where (and (or a b) c)))"},
      {"SELECT * FROM stand_in() WHERE a OR b OR c", "(select * (from stand_in) (where (or a b c)))"},
      {"SELECT * FROM stand_in() WHERE a || b OR c && d AND e",
       "(select * (from stand_in) (where (or (|| a b) (and (&& c d) e))))"},
      {"SELECT * FROM stand_in() WHERE x != -9223372036854775808 AND y >= 9223372036854775807",
       "(select * (from stand_in) (where (and (!= x -9223372036854775808) (>= y 9223372036854775807))))"},
      {"SELECT * FROM stand_in() WHERE Pid IN [1, 2] AND x in []",
       "(select * (from stand_in) (where (and (in Pid (list 1 2)) (in x (list)))))"},
      {"SELECT * FROM stand_in() WHERE a = TRUE OR b = false OR c = Null",
       "(select * (from stand_in) (where (or (= a true) (= b false) (= c null))))"},
      {R"(SELECT * FROM stand_in(prefix='it\'s \"q\" \\ \n\t\r \d \x41\u00e9'))",
       R"((select * (from stand_in (prefix "it's \"q\" \\ \n\t\r \\d Aé"))))"},
      // Raw strings keep their backslashes and may span lines.
      {"SELECT * FROM stand_in(prefix='''a 'q' \\n\nb''')", R"((select * (from stand_in (prefix "a 'q' \\n\nb"))))"},
      {"  SELECT *\n FROM\tstand_in( )  \n", "(select * (from stand_in))"},
      {"SELECT dict(a=[1, [2]], b=dict()) AS d FROM stand_in()",
       "(select (as d (dict (a (list 1 (list 2))) (b (dict)))) (from stand_in))"},
      // Arithmetic: * and / bind tighter; chains stay flat, from the left.
      {"SELECT 1 + 2 * 3 - 4 / 2 AS v, (1 + 2) * 3 AS w, -x AS n, 1.5e3 AS f, 0x1F AS h FROM scope()",
       "(select (as v (arith 1 + (arith 2 * 3) - (arith 4 / 2))) (as w (arith (arith 1 + 2) * 3)) (as n (neg x)) "
       "(as f 1500.0) (as h 31) (from scope))"},
      // A name may hold '-'; binary minus has blanks.
      {"SELECT X-Y, X - Y FROM scope()", "(select (as X-Y X-Y) (as X - Y (arith X - Y)) (from scope))"},
      {"SELECT a.b.c, a[1], a[1:2], a[:-1], a[2:], d.`k.2` FROM scope()",
       "(select (as a.b.c (. (. a b) c)) (as a[1] ([] a 1)) (as a[1:2] ([:] a 1 2)) (as a[:-1] ([:] a _ -1)) "
       "(as a[2:] ([:] a 2 _)) (as d.`k.2` (. d k.2)) (from scope))"},
      {"SELECT (1,), (1, 2), (1), [1,] FROM scope()",
       "(select (as [1] (list 1)) (as [1, 2] (list 1 2)) (as 1 1) (as [1] (list 1)) (from scope))"},
      {"SELECT {SELECT 1 AS x FROM scope()} AS s FROM scope()",
       "(select (as s {(select (as x 1) (from scope))}) (from scope))"},
      // Every clause, GROUP BY and ORDER BY in either order; a comma may end the columns.
      {"SELECT *, x AS y, FROM scope() WHERE y GROUP BY y, z ORDER BY y DESC, z LIMIT 5",
       "(select * (as y x) (from scope) (where y) (group-by y z) (order-by y desc z) (limit 5))"},
      {"SELECT * FROM scope() ORDER BY y GROUP BY x", "(select * (from scope) (group-by x) (order-by y))"},
      // Statements with no separator; LET names as sources and functions.
      {"LET x <= 1 LET f(a, b) = a + b LET q = SELECT * FROM stand_in() SELECT f(a=x, b=2) AS s FROM q",
       "(let x <= 1) (let f (a b) = (arith a + b)) (let q = (select * (from stand_in))) "
       "(select (as s (f (a x) (b 2))) (from q))"},
      {"LET R(N) = SELECT N FROM scope() SELECT * FROM R(N=3) EXPLAIN SELECT 1 AS o FROM scope()",
       "(let R (N) = (select (as N N) (from scope))) (select * (from R (N 3))) "
       "(select explain (as o 1) (from scope))"},
      // Comments of three kinds.
      {"SELECT 1 /* c */ AS one -- tail\nFROM scope() // end", "(select (as one 1) (from scope))"},
      {"SELECT *--, x\nFROM scope()", "(select * (from scope))"},
      {"SELECT dict(`**`=dict(a=1)) AS d FROM scope()", "(select (as d (dict (** (dict (a 1))))) (from scope))"},
  };
  Registry reg = TestRegistry();
  for (const auto& c : cases) {
    auto q = Parse(c.query, reg);
    ASSERT_TRUE(q.ok()) << c.query << ": " << q.error().message();
    EXPECT_EQ(Format(**q), c.tree) << c.query;
  }
}

TEST(ParseTest, InvalidQueriesAreParseErrors) {
  struct Case {
    std::string query;
    std::string error;  // the whole message
  } cases[] = {
      {"", "1:1: expected SELECT or LET, found end of query"},
      {"SELECT", "1:7: expected a value, found end of query"},
      {"SELECT upper(Name) FROM stand_in()", "1:18: expected '=' after the argument name, found ')'"},
      {"SELECT * FROM nope(5)", "1:20: expected an argument name (arguments are written name=value), found '5'"},
      {"SELECT * FROM stand_in", "1:23: expected '(' after the plugin name, found end of query"},
      {"SELECT * FROM stand_in(5)", "1:24: expected an argument name (arguments are written name=value), found '5'"},
      {"SELECT * FROM stand_in(prefix='abc)", "1:31: unterminated string"},
      {"SELECT * FROM stand_in(prefix=\"abc)", "1:31: unterminated string"},
      {"SELECT * FROM stand_in(prefix='''abc'')", "1:31: unterminated string"},
      {"SELECT * FROM stand_in(prefix='abc\\')", "1:31: unterminated string"},
      {"SELECT 1 /* open FROM scope()", "1:10: unterminated comment"},
      {"SELECT `abc FROM scope()", "1:8: unterminated quoted name"},
      {"SELECT * FROM stand_in() WHERE Name =~ '('", "1:37: invalid regular expression: missing ): ("},
      {"SELECT * FROM stand_in() WHERE Name =~ 5", "1:37: =~ needs a string pattern"},
      {"SELECT * FROM stand_in() WHERE x = 9223372036854775808", "1:36: integer out of range"},
      {"SELECT * FROM stand_in() WHERE x = -9223372036854775809", "1:36: integer out of range"},
      {"SELECT * FROM stand_in() WHERE x = 12ab", "1:36: malformed number"},
      {"SELECT 0x FROM scope()", "1:8: malformed number"},
      {"SELECT * FROM stand_in() WHERE a = 1 = 2", "1:38: expected end of query, found '='"},
      {"SELECT * FROM stand_in() WHERE a == 1", "1:35: expected a value, found '='"},
      {"SELECT a % b FROM scope()", "1:10: unexpected character '%'"},
      {"SELECT * FROM stand_in() WHERE a NOT IN [1]", "1:34: expected end of query, found 'NOT'"},
      {"SELECT * FROM stand_in() LIMIT x", "1:32: expected a number after LIMIT, found 'x'"},
      {"SELECT 1 FROM scope() LIMIT 1 WHERE x", "1:31: expected end of query, found 'WHERE'"},
      {"SELECT * FROM scope() GROUP x", "1:29: expected BY after GROUP, found 'x'"},
      {"SELECT * FROM stand_in();", "1:25: unexpected character ';'"},
      {"SELECT Name AS FROM stand_in()", "1:16: expected a column name after AS, found 'FROM'"},
      {"SELECT * FROM stand_in() WHERE dict(a=1, a=2)", "1:32: dict: duplicate argument 'a'"},
      {"SELECT format(format=1, bogus=2) FROM scope()", "1:8: format: unknown argument 'bogus'"},
      {"SELECT * FROM range(end=1, bogus=2)", "1:15: range: unknown argument 'bogus'"},
      {"SELECT * FROM stand_in() WHERE [1, 2", "1:37: expected ']' or ',', found end of query"},
      {"SELECT * FROM SELECT()", "1:15: expected a plugin name, found 'SELECT'"},
      {"SELECT { LET x = 1 } FROM scope()", "1:10: expected SELECT after '{', found 'LET'"},
      {"LET x", "1:6: expected '=' or '<=', found end of query"},
      {"LET f(a) <= 1", "1:10: a LET with parameters is written with '='"},
      {"LET f(a, a) = 1", "1:10: duplicate parameter 'a'"},
      {"SELECT * FROM stand_in() WHERE x = 1\nAND y = #", "2:9: unexpected character '#'"},
  };
  Registry reg = TestRegistry();
  for (const auto& c : cases) {
    auto q = Parse(c.query, reg);
    ASSERT_FALSE(q.ok()) << c.query << " parsed as " << Format(**q);
    EXPECT_EQ(q.error().message(), c.error) << c.query;
  }
}

// A plugin or function name that nothing knows parses: it is looked for
// again when the query runs (a LET bound by then), else it gives no rows or
// null there. Its arguments are not checked against any list.
TEST(ParseTest, UnknownNamesParseAndWaitForTheRun) {
  struct Case {
    const char* query;
    const char* tree;
    Source::Kind source;
  } cases[] = {
      {"SELECT * FROM nope()", "(select * (from nope))", Source::Kind::kUnknown},
      {"SELECT * FROM nope", "(select * (from nope))", Source::Kind::kUnknown},
      {"SELECT * FROM x.y.z(a=1, `**`=dict(b=2))", "(select * (from x.y.z (a 1) (** (dict (b 2)))))",
       Source::Kind::kUnknown},
      {"SELECT upper(string=Name, bogus=1) AS u FROM stand_in()",
       "(select (as u (upper (string Name) (bogus 1))) (from stand_in))", Source::Kind::kPlugin},
      // Defined later in the text: unknown where it is called.
      {"SELECT f(a=1) FROM q LET f(a) = a LET q = SELECT 1 AS x FROM scope()",
       "(select (as f(a=1) (f (a 1))) (from q)) (let f (a) = a) (let q = (select (as x 1) (from scope)))",
       Source::Kind::kUnknown},
      {"SELECT * FROM foreach(row=nope(a=1))", "(select * (from foreach (row (nope (a 1)))))", Source::Kind::kBuiltin},
  };
  Registry reg = TestRegistry();
  for (const auto& c : cases) {
    auto q = Parse(c.query, reg);
    ASSERT_TRUE(q.ok()) << c.query << ": " << q.error().message();
    EXPECT_EQ(Format(**q), c.tree) << c.query;
    EXPECT_EQ((*q)->statements[0].select->source.kind, c.source) << c.query;
  }
  // A call of an unknown function is marked as such: no built-in behind it.
  auto q = Parse("SELECT nope(a=1) AS n, format(format='x') AS f FROM scope()", reg);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ((*q)->statements[0].select->columns[0].expr.function, nullptr);
  EXPECT_NE((*q)->statements[0].select->columns[1].expr.function, nullptr);
}

// An unaliased column is named by its expression in one canonical form,
// whatever the text's spacing, quotes and parentheses; that text reads back
// as the same expression.
TEST(ParseTest, UnaliasedColumnsAreNamedInCanonicalForm) {
  struct Case {
    const char* column;
    const char* name;
  } cases[] = {
      {"upcase(string='Hello')", R"(upcase(string="Hello"))"},
      {"typeof( x = 1 )", "typeof(x=1)"},
      {"count()", "count()"},
      {"upload_s3(accessor='data',file=\"Hello\")", R"(upload_s3(accessor="data", file="Hello"))"},
      {"Pid", "Pid"},
      {"X-Y", "X-Y"},
      {"`a b` + `select`", "`a b` + `select`"},
      {"1+2*3", "1 + 2 * 3"},
      {"(1 + 2) * 3", "(1 + 2) * 3"},
      {"a - (b - c)", "a - (b - c)"},
      {"(a - b) - c", "a - b - c"},
      {"a / (b * c)", "a / (b * c)"},
      {"-x", "-x"},
      {"-(-x)", "-(-x)"},
      {"- -1", "-(-1)"},
      {"a - -1.5", "a - -1.5"},
      {"-(a + b)", "-(a + b)"},
      {"NOT a=b", "NOT a = b"},
      {"(NOT a) = b", "(NOT a) = b"},
      {"NOT NOT a", "NOT NOT a"},
      {"a OR b AND NOT c", "a OR b AND NOT c"},
      {"(a OR b) AND c", "(a OR b) AND c"},
      {"a OR (b OR c)", "a OR (b OR c)"},
      {"a||b&&c", "a || b && c"},
      {"(a = b) = c", "(a = b) = c"},
      {"a != b", "a != b"},
      {"x IN ('a', \"b\")", R"(x IN ["a", "b"])"},
      {"x in (1,)", "x IN [1]"},
      {"x =~ '^a\\d'", R"(x =~ "^a\\d")"},
      {R"('it\'s "q"\n' + '\x01é')", R"("it's \"q\"\n" + "\u0001é")"},
      {"'''raw\\x'''", R"("raw\\x")"},
      {"dict(a=1, b='x', c=[TRUE, null, 0x1F, 1.5e3])", R"(dict(a=1, b="x", c=[TRUE, NULL, 31, 1500.0]))"},
      {"dict(a=x, `k y`=2)", "dict(a=x, `k y`=2)"},
      {"f(`**`=d)", "f(`**`=d)"},
      {"[x, (1 + 2)]", "[x, 1 + 2]"},
      {"a.b[0]['k'][1:][:-1]", R"(a.b[0]["k"][1:][:-1])"},
      {"d.`k.2`.select", "d.`k.2`.select"},
      {"(1).x", "(1).x"},
      {"(a + b).c", "(a + b).c"},
      {"{ select x , y AS z from range ( end = 3 ) where x > 1 group by x order by x desc limit 2 }",
       "{SELECT x, y AS z FROM range(end=3) WHERE x > 1 GROUP BY x ORDER BY x DESC LIMIT 2}"},
      {"{SELECT *, upcase(string='a') FROM a.b.c}", R"({SELECT *, upcase(string="a") FROM a.b.c})"},
  };
  Registry reg = TestRegistry();
  for (const auto& c : cases) {
    auto q = Parse(std::string("SELECT ") + c.column + " FROM scope()", reg);
    ASSERT_TRUE(q.ok()) << c.column << ": " << q.error().message();
    const Column& col = (*q)->statements[0].select->columns[0];
    EXPECT_EQ(col.name, c.name) << c.column;
    // Written back, the name parses as the same tree and names itself.
    auto again = Parse(std::string("SELECT ") + c.name + " FROM scope()", reg);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().message();
    const Column& col2 = (*again)->statements[0].select->columns[0];
    EXPECT_EQ(Format(col2.expr), Format(col.expr)) << c.name;
    EXPECT_EQ(col2.name, c.name);
  }
}

TEST(ParseTest, Limits) {
  Registry reg = TestRegistry();
  auto nested = [](int depth) {
    return "SELECT * FROM stand_in() WHERE " + std::string(depth - 1, '(') + "x" + std::string(depth - 1, ')');
  };
  EXPECT_TRUE(Parse(nested(32), reg).ok());
  auto deep = Parse(nested(65), reg);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("nesting deeper than 64"), std::string::npos);

  // A subquery counts once (its SELECT), beside the expression holding it:
  // 32 SELECTs nested in WHERE parse, 33 do not.
  auto queries = [](int selects) {
    std::string q = "SELECT 1 AS v FROM scope()";
    for (int i = 1; i < selects; ++i) q = "SELECT 1 AS v FROM scope() WHERE {" + q + "}";
    return q;
  };
  EXPECT_TRUE(Parse(queries(32), reg).ok());
  auto too_many = Parse(queries(33), reg);
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.error().message().find("nesting deeper than 64"), std::string::npos);

  // A call counts through its arguments: beside the SELECT and its WHERE,
  // 62 nested calls parse, 63 do not; a subquery passed to a function in
  // a column costs three levels (SELECT, column, argument): 21 parse.
  auto calls = [](int n) {
    std::string q = "SELECT * FROM stand_in() WHERE ";
    for (int i = 0; i < n; ++i) q += "f(a=";
    return q + "x" + std::string(n, ')');
  };
  EXPECT_TRUE(Parse(calls(62), reg).ok());
  auto too_deep_calls = Parse(calls(63), reg);
  ASSERT_FALSE(too_deep_calls.ok());
  EXPECT_NE(too_deep_calls.error().message().find("nesting deeper than 64"), std::string::npos);
  auto argument_queries = [](int selects) {
    std::string q = "SELECT 1 AS v FROM scope()";
    for (int i = 1; i < selects; ++i) q = "SELECT f(a={" + q + "}) AS v FROM scope()";
    return q;
  };
  EXPECT_TRUE(Parse(argument_queries(21), reg).ok());
  EXPECT_FALSE(Parse(argument_queries(22), reg).ok());

  // Every nesting form counts: lists, dicts, NOT, unary minus, subqueries,
  // member chains, and changes of operator in a chain.
  const std::string hostile[] = {
      "SELECT * FROM stand_in() WHERE x IN " + std::string(100000, '['),
      [] {
        std::string q = "SELECT * FROM stand_in() WHERE ";
        for (int i = 0; i < 70; ++i) q += "dict(a=";
        return q;
      }(),
      [] {
        std::string q = "SELECT * FROM stand_in() WHERE ";
        for (int i = 0; i < 100000; ++i) q += "NOT ";
        return q + "x";
      }(),
      [] {
        std::string q = "SELECT ";
        for (int i = 0; i < 100000; ++i) q += "- ";
        return q + "1 FROM scope()";
      }(),
      [] {
        std::string q = "SELECT ";
        for (int i = 0; i < 10000; ++i) q += "{SELECT ";
        return q;
      }(),
      [] {
        std::string q = "SELECT a";
        for (int i = 0; i < 100000; ++i) q += ".b";
        return q + " FROM scope()";
      }(),
      [] {
        std::string q = "SELECT a";
        for (int i = 0; i < 100000; ++i) q += "[0]";
        return q + " FROM scope()";
      }(),
      [] {
        std::string q = "SELECT a";
        for (int i = 0; i < 100000; ++i) q += i % 2 ? " OR a" : " || a";
        return q + " FROM scope()";
      }(),
  };
  for (const auto& q : hostile) {
    auto r = Parse(q, reg);
    ASSERT_FALSE(r.ok()) << q.substr(0, 60);
    EXPECT_NE(r.error().message().find("nesting deeper than 64"), std::string::npos) << r.error().message();
  }

  // A long flat chain is not nesting: it parses and stays flat.
  std::string chain = "SELECT * FROM stand_in() WHERE x = 0";
  for (int i = 1; i < 20000; ++i) chain += " OR x = " + std::to_string(i);
  auto flat = Parse(chain, reg);
  ASSERT_TRUE(flat.ok()) << flat.error().message();
  EXPECT_EQ((*flat)->statements[0].select->where->children.size(), 20000u);
  std::string sum = "SELECT 0";
  for (int i = 1; i < 20000; ++i) sum += " + " + std::to_string(i) + " * 2";
  auto sums = Parse(sum + " AS s FROM scope()", reg);
  ASSERT_TRUE(sums.ok()) << sums.error().message();
  EXPECT_EQ((*sums)->statements[0].select->columns[0].expr.children.size(), 20000u);

  // Literal patterns: identical ones are compiled once; distinct ones are bounded.
  auto patterns = [](int n, bool distinct) {
    std::string q = "SELECT * FROM stand_in() WHERE Name =~ 'p0'";
    for (int i = 1; i < n; ++i) q += " OR Name =~ 'p" + std::to_string(distinct ? i : 0) + "'";
    return q;
  };
  EXPECT_TRUE(Parse(patterns(64, true), reg).ok());
  auto many = Parse(patterns(65, true), reg);
  ASSERT_FALSE(many.ok());
  EXPECT_NE(many.error().message().find("more than 64 regular expressions"), std::string::npos);
  auto same = Parse(patterns(5000, false), reg);
  ASSERT_TRUE(same.ok());
  const Expr& where = *(*same)->statements[0].select->where;
  EXPECT_EQ(where.children.front().regex(), where.children.back().regex());
  // A pattern whose program is beyond its memory budget (RE2's default
  // budget would take it) is refused.
  auto huge = Parse(R"(SELECT * FROM stand_in() WHERE Name =~ '\pL{300}')", reg);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message().find("invalid regular expression: pattern too large"), std::string::npos);

  std::string at_limit = "SELECT * FROM stand_in(prefix='" + std::string(kMaxQueryBytes - 33, 'a') + "')";
  ASSERT_EQ(at_limit.size(), kMaxQueryBytes);
  EXPECT_TRUE(Parse(at_limit, reg).ok());
  std::string over = "SELECT * FROM stand_in(prefix='" + std::string(2 * kMaxQueryBytes, 'a') + "')";
  auto big = Parse(over, reg);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("more than the limit of 1048576"), std::string::npos);
}

// Constant lists and dicts are built once, at parse time, with a hashed
// index when large.
TEST(ParseTest, ConstantsAreFoldedAndIndexed) {
  Registry reg = TestRegistry();
  std::string q = "SELECT * FROM stand_in() WHERE Name IN [";
  for (int i = 0; i < 100; ++i) q += (i ? ", '" : "'") + std::to_string(i) + "'";
  q += "] AND dict(";
  for (int i = 0; i < 100; ++i) q += (i ? ", k" : "k") + std::to_string(i) + "=[" + std::to_string(i) + "]";
  q += ").k5 AND [Name] = [1]";
  auto p = Parse(q, reg);
  ASSERT_TRUE(p.ok()) << p.error().message();
  const Expr& where = *(*p)->statements[0].select->where;
  const Expr& list = where.children[0].children[1];
  EXPECT_TRUE(list.folded);
  ASSERT_TRUE(list.index());
  EXPECT_TRUE(list.index()->Contains(Value("42")));
  EXPECT_FALSE(list.index()->Contains(Value(42)));
  const Expr& dict = where.children[1].children[0];
  EXPECT_TRUE(dict.folded);
  ASSERT_TRUE(dict.index());
  EXPECT_EQ(*dict.index()->Member("k99"), Value::array({99}));
  EXPECT_FALSE(where.children[2].children[0].folded);  // [Name] depends on the row
  EXPECT_TRUE(where.children[2].children[1].folded);
}

TEST(ParseTest, StopsWhenItsContextEnds) {
  Registry reg = TestRegistry();
  std::string q = "SELECT * FROM stand_in() WHERE x = 0";
  for (int i = 1; i < 20000; ++i) q += " OR x = " + std::to_string(i);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  cancel();
  auto r = Parse(q, reg, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("parse canceled"), std::string::npos);
  EXPECT_TRUE(Parse("SELECT 1 AS x FROM scope()", reg, ctx).ok());  // too short to look
}

TEST(FormatTest, NeverThrowsOnInvalidUTF8) {
  Registry reg = TestRegistry();
  auto q = Parse(
      "SELECT * FROM stand_in(prefix='a\xff\xfe"
      "b')",
      reg);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(Format(**q),
            "(select * (from stand_in (prefix \"a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\")))");
}

TEST(RegistryTest, RefusesDuplicatesAndNamesBuiltins) {
  Registry r;
  EXPECT_TRUE(r.Add(std::make_shared<testvql::StandIn>("a")).ok());
  EXPECT_FALSE(r.Add(std::make_shared<testvql::StandIn>("a")).ok());
  EXPECT_FALSE(r.Add(std::make_shared<testvql::StandIn>("")).ok());
  EXPECT_FALSE(r.Add(std::make_shared<testvql::StandIn>("info")).ok());  // a built-in plugin
  EXPECT_FALSE(r.Add(nullptr).ok());
  EXPECT_EQ(r.PluginNames(), std::vector<std::string>{"a"});
  EXPECT_TRUE(Registry::HasFunction("dict"));
  EXPECT_TRUE(Registry::HasFunction("format"));
  EXPECT_FALSE(Registry::HasFunction("upper"));
  EXPECT_TRUE(Registry::HasBuiltinPlugin("foreach"));
  EXPECT_FALSE(Registry::HasBuiltinPlugin("exec"));
}

}  // namespace
}  // namespace vql
