#include "query/vql/parser.h"

#include <gtest/gtest.h>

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
      {"SELECT * FROM stand_in() WHERE x != -9223372036854775808 AND y >= 9223372036854775807",
       "(select * (from stand_in) (where (and (!= x -9223372036854775808) (>= y 9223372036854775807))))"},
      {"SELECT * FROM stand_in() WHERE a < 1 and b <= 2 and c > 3 and d >= 4",
       "(select * (from stand_in) (where (and (< a 1) (<= b 2) (> c 3) (>= d 4))))"},
      {"SELECT * FROM stand_in() WHERE Pid IN [1, 2] AND x in []",
       "(select * (from stand_in) (where (and (in Pid (list 1 2)) (in x (list)))))"},
      {"SELECT * FROM stand_in() WHERE a = TRUE OR b = false OR c = Null",
       "(select * (from stand_in) (where (or (= a true) (= b false) (= c null))))"},
      {R"(SELECT * FROM stand_in(prefix='it\'s \"q\" \\ \n\t\r \d'))",
       R"((select * (from stand_in (prefix "it's \"q\" \\ \n\t\r \\d"))))"},
      {"SELECT * FROM stand_in(prefix='''a 'quoted' b''')", R"((select * (from stand_in (prefix "a 'quoted' b"))))"},
      {"SELECT * FROM stand_in(prefix=\"\")", R"((select * (from stand_in (prefix ""))))"},
      {"  SELECT *\n FROM\tstand_in( )  \n", "(select * (from stand_in))"},
      {"SELECT dict(a=[1, [2]], b=dict()) AS d FROM stand_in()",
       "(select (as d (dict (a (list 1 (list 2))) (b (dict)))) (from stand_in))"},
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
      {"", "1:1: expected SELECT, found end of query"},
      {"SELECT", "1:7: expected a value, found end of query"},
      {"SELECT * FROM nope()", "1:15: unknown plugin 'nope'"},
      {"SELECT upper(Name) FROM stand_in()", "1:8: unknown function 'upper'"},
      {"SELECT * FROM stand_in", "1:23: expected '(' after the plugin name, found end of query"},
      {"SELECT * FROM stand_in(5)", "1:24: expected an argument name (plugins take name=value arguments), found '5'"},
      {"SELECT * FROM stand_in(prefix='abc)", "1:31: unterminated string"},
      {"SELECT * FROM stand_in(prefix=\"abc)", "1:31: unterminated string"},
      {"SELECT * FROM stand_in(prefix='''abc'')", "1:31: unterminated string"},
      {"SELECT * FROM stand_in(prefix='abc\\')", "1:31: unterminated string"},
      {"SELECT * FROM stand_in() WHERE Name =~ '('", "1:37: invalid regular expression: missing ): ("},
      {"SELECT * FROM stand_in() WHERE Name =~ 5", "1:37: =~ needs a string pattern"},
      {"SELECT * FROM stand_in() WHERE x = 9223372036854775808", "1:36: integer out of range"},
      {"SELECT * FROM stand_in() WHERE x = -9223372036854775809", "1:36: integer out of range"},
      {"SELECT * FROM stand_in() WHERE x = 1.5", "1:36: malformed number"},
      {"SELECT * FROM stand_in() WHERE x = 12ab", "1:36: malformed number"},
      {"SELECT * FROM stand_in() WHERE x = - 1", "1:38: expected digits right after '-', found '1'"},
      {"SELECT * FROM stand_in() WHERE a = 1 = 2", "1:38: expected end of query, found '='"},
      {"SELECT * FROM stand_in() WHERE a == 1", "1:35: expected a value, found '='"},
      {"SELECT * FROM stand_in() WHERE a NOT IN [1]", "1:34: expected end of query, found 'NOT'"},
      {"SELECT * FROM stand_in() LIMIT 5", "1:26: expected end of query, found 'LIMIT'"},
      {"SELECT * FROM stand_in() ORDER BY Name", "1:26: expected end of query, found 'ORDER'"},
      {"SELECT * FROM stand_in();", "1:25: unexpected character ';'"},
      {"LET x = SELECT * FROM stand_in()", "1:1: expected SELECT, found 'LET'"},
      {"SELECT *, Name FROM stand_in()", "1:9: expected FROM, found ','"},
      {"SELECT a.b FROM stand_in()", "1:9: unexpected character '.'"},
      {"SELECT Name AS FROM stand_in()", "1:16: expected a column name after AS, found 'FROM'"},
      {"SELECT * FROM stand_in() WHERE dict(a=1, a=2)", "1:42: duplicate key 'a' in dict"},
      {"SELECT * FROM stand_in() WHERE dict(1)", "1:37: expected a key name (dict takes name=value pairs), found '1'"},
      {"SELECT * FROM stand_in() WHERE [1, 2", "1:37: expected ']' or ',', found end of query"},
      {"SELECT * FROM SELECT()", "1:15: expected a plugin name, found 'SELECT'"},
      {"SELECT * FROM stand_in() WHERE x = 1\nAND y = #", "2:9: unexpected character '#'"},
  };
  Registry reg = TestRegistry();
  for (const auto& c : cases) {
    auto q = Parse(c.query, reg);
    ASSERT_FALSE(q.ok()) << c.query << " parsed as " << Format(**q);
    EXPECT_EQ(q.error().message(), c.error) << c.query;
  }
}

TEST(ParseTest, Limits) {
  Registry reg = TestRegistry();
  auto nested = [](int depth) {
    return "SELECT * FROM stand_in() WHERE " + std::string(depth - 1, '(') + "x" + std::string(depth - 1, ')');
  };
  EXPECT_TRUE(Parse(nested(64), reg).ok());
  auto deep = Parse(nested(65), reg);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "1:96: nesting deeper than 64");

  auto nots = [](int n) {
    std::string q = "SELECT * FROM stand_in() WHERE ";
    for (int i = 0; i < n; ++i) q += "NOT ";
    return q + "x";
  };
  EXPECT_TRUE(Parse(nots(63), reg).ok());
  EXPECT_FALSE(Parse(nots(64), reg).ok());
  std::string lists = "SELECT * FROM stand_in() WHERE x IN " + std::string(100000, '[');
  auto l = Parse(lists, reg);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().message().find("nesting deeper than 64"), std::string::npos);
  std::string dicts = "SELECT * FROM stand_in() WHERE ";
  for (int i = 0; i < 70; ++i) dicts += "dict(a=";
  EXPECT_NE(Parse(dicts, reg).error().message().find("nesting deeper than 64"), std::string::npos);

  // A long flat chain is not nesting: it parses and stays flat.
  std::string chain = "SELECT * FROM stand_in() WHERE x = 0";
  for (int i = 1; i < 20000; ++i) chain += " OR x = " + std::to_string(i);
  auto flat = Parse(chain, reg);
  ASSERT_TRUE(flat.ok()) << flat.error().message();
  EXPECT_EQ((*flat)->where->children.size(), 20000u);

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
  EXPECT_EQ((*same)->where->children.front().regex, (*same)->where->children.back().regex);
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

TEST(RegistryTest, RefusesDuplicatesAndNamesBuiltins) {
  Registry r;
  EXPECT_TRUE(r.Add(std::make_shared<testvql::StandIn>("a")).ok());
  EXPECT_FALSE(r.Add(std::make_shared<testvql::StandIn>("a")).ok());
  EXPECT_FALSE(r.Add(std::make_shared<testvql::StandIn>("")).ok());
  EXPECT_FALSE(r.Add(nullptr).ok());
  EXPECT_EQ(r.PluginNames(), std::vector<std::string>{"a"});
  EXPECT_TRUE(Registry::HasFunction("dict"));
  EXPECT_FALSE(Registry::HasFunction("upper"));
}

}  // namespace
}  // namespace vql
