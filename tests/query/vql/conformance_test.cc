// The language reference's conformance queries: each text with the rows
// it must give, one JSON array per result set (a text of several SELECTs
// gives several).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/vql/eval.h"
#include "query/vql/parser.h"

namespace vql {
namespace {

// The five rows the tests marked T read.
const char* const kT =
    "LET T = SELECT * FROM chain(a={SELECT 1 AS X, 2 AS Y FROM scope()}, b={SELECT 1 AS X, 3 AS Y FROM scope()}, "
    "c={SELECT 2 AS X, 4 AS Y FROM scope()}, d={SELECT 5 AS X, 2 AS Y FROM scope()}, e={SELECT 2 AS X, 3 AS Y FROM "
    "scope()}) ";

// Runs `text` and returns one compact JSON array per result set.
std::vector<std::string> ResultSets(const std::string& text) {
  auto registry = std::make_shared<Registry>();
  auto q = Parse(text, *registry);
  if (!q.ok()) return {"parse error: " + q.error().message()};
  std::vector<Value> sets((*q)->result_sets, Value::array());
  auto err = RunQuery({}, *q, registry, nullptr, Limits(), [&](Output&& o) {
    sets.at(o.set).push_back(std::move(o.row));
    return true;
  });
  std::vector<std::string> out;
  for (const auto& s : sets) out.push_back(s.dump());
  if (!err.ok()) out.push_back("error: " + err.message());
  return out;
}

std::vector<std::string> Expected(std::initializer_list<const char*> sets) {
  std::vector<std::string> out;
  for (const char* s : sets) out.push_back(Value::parse(s).dump());
  return out;
}

TEST(ConformanceTest, ReferenceQueries) {
  struct Case {
    std::string query;
    std::vector<std::string> sets;
  } cases[] = {
      {"SELECT 2 + 2 AS V, \"a\" + \"b\" AS S, 7 - 2 * 3 AS P, (7 - 2) * 3 AS Q, 1 / 2 AS H FROM scope()",
       Expected({R"([{"V":4,"S":"ab","P":1,"Q":15,"H":0.5}])"})},
      {"SELECT TRUE AS T, false AS F, NULL AS N, 0x10 AS X, 1.5 AS Fl, -3 AS Ng, [1, \"a\"] AS L, (1,) AS One, (1) AS "
       "NotArr FROM scope()",
       Expected({R"([{"T":true,"F":false,"N":null,"X":16,"Fl":1.5,"Ng":-3,"L":[1,"a"],"One":[1],"NotArr":1}])"})},
      {R"(SELECT '''C:\W''' = "C:\\W" AS Same, len(list='''a\nb''') AS Raw, len(list="a\nb") AS Esc FROM scope() -- note)",
       Expected({R"([{"Same":true,"Raw":4,"Esc":3}])"})},
      {"LET D <= dict(A=1, B=\"x\", `k.2`=2) SELECT D.B AS B, D.`k.2` AS K, D.nope AS M, D + dict(C=3) AS U, D - "
       "dict(B=1) AS Dm, D * dict(A=1) AS I FROM scope()",
       Expected({R"([{"B":"x","K":2,"M":null,"U":{"A":1,"B":"x","k.2":2,"C":3},"Dm":{"A":1,"k.2":2},"I":{"A":1}}])"})},
      {"LET A <= [10, 20, 30] LET S <= \"hello\" SELECT A[0] AS F, A[-1] AS L, A[1:] AS Tl, S[1:3] AS Mid, S[:1] AS H "
       "FROM scope()",
       Expected({R"([{"F":10,"L":30,"Tl":[20,30],"Mid":"el","H":"h"}])"})},
      {"SELECT \"apple\" < \"banana\" AS A, 3 < 3.5 AS B, 1 = 1.0 AS C, \"1\" = 1 AS D, NULL = NULL AS E, NULL < 1 AS "
       "F, TRUE = \"Y\" AS G, dict(a=1) < dict(a=1, b=2) AS H FROM scope()",
       Expected({R"([{"A":true,"B":true,"C":true,"D":false,"E":true,"F":false,"G":true,"H":true}])"})},
      {"SELECT \"he\" in \"hello\" AS A, \"Name\" IN dict(Name=\"x\") AS B, \"root\" in (\"admin\", \"user\") AS C, "
       "\"ADMIN\" in (\"admin\",) AS D FROM scope()",
       Expected({R"([{"A":true,"B":true,"C":false,"D":false}])"})},
      {"SELECT \"Win\" =~ \"win\" AS A, \"Win\" =~ \"(?-i)win\" AS B, (\"X\", \"XY\") =~ \"^XY$\" AS C, 5 =~ \"5\" AS "
       "D, dict(N=\"Al\") =~ \"Al\" AS E, NOT \"abc\" =~ \"z\" AS F, 42 =~ \".\" AS G FROM scope()",
       Expected({R"([{"A":true,"B":false,"C":true,"D":true,"E":true,"F":true,"G":true}])"})},
      {"SELECT (0 || 1 || FALSE) AS O, (1 && 0 && TRUE) AS A, (\"\" || \"d\") AS Fb, (1 && \"last\") AS L FROM "
       "scope()",
       Expected({R"([{"O":1,"A":false,"Fb":"d","L":"last"}])"})},
      {"SELECT _value AS V FROM foreach(row=[0, 1, -1, \"\", \"x\"]) WHERE V", Expected({R"([{"V":1},{"V":"x"}])"})},
      {"LET Foo = SELECT \"Hi\" AS G FROM scope() SELECT { SELECT \"Hi\" AS G FROM scope() } AS X, { SELECT 1 AS A, 2 "
       "AS B FROM scope() } AS Y, Foo AS Z FROM scope()",
       Expected({R"([{"X":"Hi","Y":{"A":1,"B":2},"Z":[{"G":"Hi"}]}])"})},
      {"LET S <= SELECT 1 AS A FROM scope() SELECT S.A AS ZA, S[0] AS R, len(list=S) AS N FROM scope()",
       Expected({R"([{"ZA":[1],"R":{"A":1},"N":1}])"})},
      {std::string(kT) + "SELECT X, Y * 10 AS Big FROM T WHERE Big > 25",
       Expected({R"([{"X":1,"Big":30},{"X":2,"Big":40},{"X":2,"Big":30}])"})},
      {std::string(kT) + "SELECT X, Y, count() AS C, enumerate(items=Y) AS E, sum(item=X) AS S FROM T GROUP BY X",
       Expected({R"([{"X":1,"Y":3,"C":2,"E":[2,3],"S":2},{"X":2,"Y":3,"C":2,"E":[4,3],"S":4},)"
                 R"({"X":5,"Y":2,"C":1,"E":[2],"S":5}])"})},
      {std::string(kT) + "SELECT count() AS C FROM T WHERE Y > 2", Expected({R"([{"C":1},{"C":2},{"C":3}])"})},
      {"LET W = SELECT * FROM chain(a={SELECT \"b\" AS K, 2 AS N FROM scope()}, b={SELECT \"c\" AS K, 3 AS N FROM "
       "scope()}, c={SELECT \"a\" AS K, 1 AS N FROM scope()}) SELECT K, N FROM W ORDER BY N DESC LIMIT 2 SELECT K "
       "FROM W ORDER BY K",
       Expected({R"([{"K":"c","N":3},{"K":"b","N":2}])", R"([{"K":"a"},{"K":"b"},{"K":"c"}])"})},
      {"SELECT 1 AS A FROM scope() LET X = 5 SELECT X AS B FROM scope() LIMIT 1",
       Expected({R"([{"A":1}])", R"([{"B":5}])"})},
      {"LET F(X) = X + 5 LET R(N) = SELECT N AS V FROM scope() SELECT F(X=6) AS Out FROM scope() SELECT * FROM "
       "R(N=3)",
       Expected({R"([{"Out":11}])", R"([{"V":3}])"})},
      {"SELECT * FROM foreach(row={SELECT 1 AS A FROM scope()}, query={SELECT A + 1 AS B FROM scope()})",
       Expected({R"([{"B":2}])"})},
      {"SELECT * FROM if(condition={SELECT * FROM info() WHERE FALSE}, then={SELECT \"y\" AS R FROM scope()}, "
       "else={SELECT \"n\" AS R FROM scope()})",
       Expected({R"([{"R":"n"}])"})},
      {"SELECT count() AS N, Hostname != \"\" AS H, OS =~ \".\" AS O, IsAdmin IN (TRUE, FALSE) AS Adm FROM info()",
       Expected({R"([{"N":1,"H":true,"O":true,"Adm":true}])"})},
      {"LET Info = SELECT * FROM info() SELECT _key AS P FROM items(item=Info[0]) LIMIT 3",
       Expected({R"([{"P":"Hostname"},{"P":"Uptime"},{"P":"BootTime"}])"})},
      {"SELECT * FROM chain(a={SELECT * FROM flatten(query={SELECT 1 AS A, [1, 2] AS B FROM scope()})}, b={SELECT * "
       "FROM items(item=dict(Foo=1, Bar=2))})",
       Expected({R"([{"A":1,"B":1},{"A":1,"B":2},{"_key":"Foo","_value":1},{"_key":"Bar","_value":2}])"})},
      {"SELECT format(format=\"%v=%d\", args=[\"n\", 5]) AS F, upcase(string=\"ab\") AS U, split(string=\"a,b\", "
       "sep=\",\") AS Sp, join(array=[\"a\",\"b\"], sep=\"-\") AS J, strip(string=\"  p \") AS St, "
       "regex_replace(source=\"a1b22\", re=\"[0-9]+\", replace=\"#\") AS R, base64encode(string=\"hello\") AS B, "
       "format(format=\"%02x\", args=\"Hi\") AS Hx, get(item=dict(a=1), field=\"b\", default=\"none\") AS G, "
       "array(a=1, b=2) AS Ar FROM scope()",
       Expected({R"([{"F":"n=5","U":"AB","Sp":["a","b"],"J":"a-b","St":"p","R":"a#b#","B":"aGVsbG8=","Hx":"4869",)"
                 R"("G":"none","Ar":[1,2]}])"})},
      {"SELECT timestamp(epoch=1630414425) AS T1, timestamp(epoch=1630414425000) AS T2, "
       "timestamp(epoch=1630414425).Unix AS U, timestamp(epoch=1630414425).Year AS Y, timestamp(epoch=0) AS Z, "
       "timestamp(epoch=1630414425) > 1600000000 AS Af, parse_json(data='{\"a\":{\"b\":[1,2]}}').a.b[1] AS J FROM "
       "scope()",
       Expected({R"([{"T1":"2021-08-31T12:53:45Z","T2":"2021-08-31T12:53:45Z","U":1630414425,"Y":2021,)"
                 R"("Z":"1970-01-01T00:00:00Z","Af":true,"J":2}])"})},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    EXPECT_EQ(ResultSets(c.query), c.sets) << "test " << n << ": " << c.query;
  }
}

}  // namespace
}  // namespace vql
