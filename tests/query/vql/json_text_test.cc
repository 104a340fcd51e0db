// JSON texts read into values: the values, the member order and duplicate
// keys as nlohmann's reader gives them, told part by part in its order,
// invalid texts refused, the read stopped at once when asked; through
// parse_json() and parse_json_array(), each element counted against the
// query's budget as it is read, and a dict of 200,000 members read
// whole.
#include "query/vql/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/run_text.h"
#include "support/log_capture.h"

namespace vql {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

using testvql::Outcome;
using testvql::RunText;

using testvql::WithMemory;

// The reasons of the "Query function failed" lines of `function`.
std::vector<std::string> Failures(const testsupport::LogCapture& logs, const std::string& function) {
  std::vector<std::string> out;
  for (const auto& e : logs.With("Query function failed"))
    if (e.value("function", "") == function) out.push_back(e.value("error", ""));
  return out;
}

// The value's text with the kind of each number: nlohmann's == and dump()
// do not tell 1 (signed) from 1 (unsigned).
std::string Kinds(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      return "i" + v.dump();
    case Value::value_t::number_unsigned:
      return "u" + v.dump();
    case Value::value_t::number_float:
      return "f" + v.dump();
    case Value::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += Kinds(e) + ",";
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "{";
      for (const auto& [k, e] : v.items()) out += Value(k).dump() + ":" + Kinds(e) + ",";
      return out + "}";
    }
    default:
      return v.dump();
  }
}

// Notes each part it is told, with the bytes parse_json() counts for a
// value; answers false to the part numbered `stop_at` (from 0).
struct Recorder : JSONTextWatcher {
  std::vector<std::string> seen;
  size_t stop_at = SIZE_MAX;
  bool Note(std::string what) {
    seen.push_back(std::move(what));
    return seen.size() != stop_at + 1;
  }
  bool Opened() override { return Note("open"); }
  bool Key(std::string_view key) override { return Note("key " + std::string(key)); }
  bool Scalar(const Value& v) override { return Note("value " + Kinds(v) + " " + std::to_string(ValueBytes(v))); }
  bool Closed() override { return Note("close"); }
};

// nlohmann's own reading with a parser callback, as parse_json() read
// before: the value (discarded when invalid) and the parts its callback
// was told.
struct Reference {
  Value value;
  std::vector<std::string> seen;
};
Reference ReadByCallback(const std::string& text) {
  Recorder r;
  Value::parser_callback_t tell = [&r](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
      case Value::parse_event_t::array_start:
        r.Opened();
        break;
      case Value::parse_event_t::key:
        r.Key(parsed.get_ref<const std::string&>());
        break;
      case Value::parse_event_t::value:
        r.Scalar(parsed);
        break;
      default:
        r.Closed();
        break;
    }
    return true;
  };
  Reference out;
  out.value = Value::parse(text, tell, false);
  out.seen = std::move(r.seen);
  return out;
}

// A dict of `n` members "k0".."k<n-1>", then the first, the middle and the
// last key again with other values: below, at and past the size where
// keys seen again are found by a hash.
std::string DictWithKeysAgain(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return out + "\"k0\":[-1],\"k" + std::to_string(n / 2) + "\":{\"k0\":0,\"k0\":1},\"k" + std::to_string(n - 1) +
         "\":\"last\"}";
}

TEST(ReadJSONTextTest, ReadsAsNlohmannsParser) {
  std::vector<std::string> texts = {
      // Scalars and the kinds of numbers.
      "null", "true", "false", "0", "-0", "1", "-1", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616", "1.5", "-0.0",
      "1e2", "1E-2", "2.5e+3", "1e400", "-1e400", "01", "1.", ".5", "+1", "NaN", "-",
      // Texts and their escapes.
      R"("")", R"("a\"b\\c\/\b\f\n\r\t")", R"("\u00e9\u0000\ud83d\ude00\uFFFF")", R"("\ud800")", R"("\udc00\ud800")",
      R"("\ud800\u0041")", "\"\xff\"", "\"\xc3\xa9\xe2\x82\xac\"", "\"\xc3\"", "\"a\nb\"", R"("\x")", R"("\u12")",
      R"("abc)",
      // Lists and dicts, nested, with white space.
      "[]", "{}", " \t\n\r[ ] ", "[[]]", "[{}]", R"({"a":{}})", R"([1,[2,[3,[4,{"x":[5]}]]],"y"])",
      R"({"a":[1,{"b":[2,{"c":null}]}],"d":"e","f":{"g":{"h":{}}}})", " {\n \"a\" : 1 ,\t\"b\":[ true , false ] } ",
      // Keys seen again.
      R"({"a":1,"a":2})", R"({"a":1,"b":2,"a":{"x":[1]}})", R"({"a":{"x":1},"a":5})", R"({"a":[1,2],"a":[3]})",
      R"({"":1,"A":2,"a":3,"":4})", R"([{"a":1,"a":2},{"a":3}])", DictWithKeysAgain(7), DictWithKeysAgain(8),
      DictWithKeysAgain(9), DictWithKeysAgain(10), DictWithKeysAgain(40),
      // Invalid.
      "", " ", "[", "]", "{", "}", "[1,]", "[,1]", R"({"a"})", R"({"a":})", "{1:2}", "[1 2]", "[1] [2]", "{}x", "nul",
      "tru", "[1,2", R"({"a":1,})", R"({"a":1,"b":2,"c":[1,2,3] )", "// c\n1", "1 /* c */", "[1]\x00", "'a'",
      R"({"a":1 "b":2})", R"({"a",1})"};
  for (const auto& text : texts) {
    Reference want = ReadByCallback(text);
    Recorder got_seen;
    JSONText got = ReadJSONText(text, got_seen);
    if (want.value.is_discarded()) {
      EXPECT_EQ(got.status, JSONText::kInvalid) << text;
    } else {
      ASSERT_EQ(got.status, JSONText::kRead) << text;
      EXPECT_EQ(got.value, want.value) << text;
      EXPECT_EQ(got.value.dump(), want.value.dump()) << text;
      EXPECT_EQ(Kinds(got.value), Kinds(want.value)) << text;
    }
    EXPECT_EQ(got_seen.seen, want.seen) << text;
  }
}

// The table above holds both outcomes of a key seen again in a dict; the
// rule itself, as nlohmann's parser has it.
TEST(ReadJSONTextTest, KeySeenAgainKeepsItsPlaceAndTakesTheLaterValue) {
  const struct {
    std::string text, want;
  } cases[] = {
      {R"({"z":1,"a":2,"z":{"y":[3]}})", R"({"z":{"y":[3]},"a":2})"},
      {DictWithKeysAgain(10),
       R"({"k0":[-1],"k1":1,"k2":2,"k3":3,"k4":4,"k5":{"k0":1},"k6":6,"k7":7,"k8":8,"k9":"last"})"},
  };
  for (const auto& c : cases) {
    Recorder r;
    JSONText got = ReadJSONText(c.text, r);
    ASSERT_EQ(got.status, JSONText::kRead) << c.text;
    EXPECT_EQ(got.value.dump(), c.want) << c.text;
    EXPECT_EQ(ReadByCallback(c.text).value.dump(), c.want) << c.text;
  }
}

// A false answer to any part ends the read there, whatever follows
// (even an invalid rest).
TEST(ReadJSONTextTest, StopsAtTheFirstFalseAnswer) {
  for (std::string text : {R"({"a":[1,"xy",{"b":null}],"c":{},"a":2,"d":[[]]})", R"([1,{"a":2},[3] x)"}) {
    Recorder all;
    (void)ReadJSONText(text, all);  // all its parts
    ASSERT_GT(all.seen.size(), 8u) << text;
    for (size_t k = 0; k < all.seen.size(); ++k) {
      Recorder r;
      r.stop_at = k;
      JSONText got = ReadJSONText(text, r);
      EXPECT_EQ(got.status, JSONText::kStopped) << text << " at " << k;
      EXPECT_EQ(r.seen, std::vector<std::string>(all.seen.begin(), all.seen.begin() + k + 1)) << text;
    }
  }
}

// Large texts read whole: a dict of many members (a key seen again at its
// end), a list of many small dicts, and nesting far deeper than any stack
// would allow a recursive reader.
TEST(ReadJSONTextTest, ReadsLargeAndDeepTextsWhole) {
  constexpr int kMembers = 200000;
  std::string dict = "{";
  Value want = Value::object();
  for (int i = 0; i < kMembers; ++i) {
    dict += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    AppendMember(want, "key" + std::to_string(i), i == 4 ? -4 : i);
  }
  dict += "\"key4\":-4}";
  Recorder r;
  JSONText got = ReadJSONText(dict, r);
  ASSERT_EQ(got.status, JSONText::kRead);
  EXPECT_EQ(got.value.size(), size_t{kMembers});
  EXPECT_EQ(got.value.dump(), want.dump());

  std::string list = "[";
  for (int i = 0; i < kMembers; ++i) list += (i ? ",{\"a\":" : "{\"a\":") + std::to_string(i) + "}";
  list += "]";
  got = ReadJSONText(list, r);
  ASSERT_EQ(got.status, JSONText::kRead);
  ASSERT_EQ(got.value.size(), size_t{kMembers});
  EXPECT_EQ(got.value[0].dump(), R"({"a":0})");
  EXPECT_EQ(got.value[kMembers - 1].dump(), "{\"a\":" + std::to_string(kMembers - 1) + "}");

  constexpr size_t kDepth = 100000;
  std::string deep = std::string(kDepth, '[') + "7" + std::string(kDepth, ']');
  got = ReadJSONText(deep, r);
  ASSERT_EQ(got.status, JSONText::kRead);
  const Value* v = &got.value;
  size_t depth = 0;
  for (; v->is_array() && v->size() == 1; v = &(*v)[0]) ++depth;
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(*v, 7);
}

TEST(ParseJSONTest, DataReadsIntoValues) {
  struct Case {
    const char* expr;
    const char* value;  // the row's column, as JSON
    const char* why;    // the failure logged, if any
  } cases[] = {
      {R"~(parse_json(data='{"z":1,"a":[true,null,"x"],"m":{}}'))~", R"~({"z":1,"a":[true,null,"x"],"m":{}})~", ""},
      // A key seen again keeps its first place and takes the later value.
      {R"~(parse_json(data='{"z":1,"a":2,"z":{"y":[3]}}'))~", R"~({"z":{"y":[3]},"a":2})~", ""},
      {R"~(parse_json(data='{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"c":0,"k":11,"j":[],"a":-1}'))~",
       R"~({"a":-1,"b":2,"c":0,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":[],"k":11})~", ""},
      {R"~(parse_json(data='[{"a":{"a":1,"a":2}},{"a":3}]'))~", R"~([{"a":{"a":2}},{"a":3}])~", ""},
      {R"~(parse_json(data=' [ [], {}, [[{}]] ] '))~", R"~([[],{},[[{}]]])~", ""},
      {R"~([typeof(x=parse_json(data='-1')), typeof(x=parse_json(data='18446744073709551615')),
           typeof(x=parse_json(data='1.5')), typeof(x=parse_json(data='1E2'))])~",
       R"~(["int64","uint64","float64","float64"])~", ""},
      {R"~(parse_json(data='''"\u00e9\ud83d\ude00\n"'''))~", "\"\xC3\xA9\xF0\x9F\x98\x80\\n\"", ""},
      {R"~(parse_json_array(data='[1,"x",[2]]'))~", R"~([1,"x",[2]])~", ""},
      {R"~(parse_json(data='{"a":1,}'))~", "null", "invalid JSON"},
      {R"~(parse_json(data='{"a":1,"a"}'))~", "null", "invalid JSON"},
      {R"~(parse_json(data='[1] 2'))~", "null", "invalid JSON"},
      {R"~(parse_json(data=''))~", "null", "invalid JSON"},
      {R"~(parse_json(data='1e400'))~", "null", "invalid JSON"},
      {R"~(parse_json(data='[1,2'))~", "null", "invalid JSON"},
      {R"~(parse_json(data='''"\ud800"'''))~", "null", "invalid JSON"},
      {"parse_json(data='\"\xff\"')", "null", "invalid JSON"},
      {R"~(parse_json_array(data='{"a":[1]}'))~", "null", "not a JSON array"},
      {R"~(parse_json_array(data='3'))~", "null", "not a JSON array"},
      {R"~(parse_json_array(data='[1'))~", "null", "invalid JSON"},
  };
  for (const auto& c : cases) {
    std::string q = std::string("SELECT ") + c.expr + " AS v FROM scope()";
    auto logs = testsupport::LogCapture::Install();
    Outcome o = RunText(q);
    EXPECT_EQ(o.error, "") << q;
    EXPECT_EQ(o.rows, std::vector<std::string>{std::string("{\"v\":") + c.value + "}"}) << q;
    std::string fn = std::string(c.expr).substr(0, std::string(c.expr).find('('));
    if (fn.front() == '[') fn = "parse_json";
    EXPECT_EQ(Failures(*logs, fn), *c.why ? std::vector<std::string>{c.why} : std::vector<std::string>{}) << q;
  }
}

// A dict of 200,000 members, its text built by the query itself (a query
// text is at most 1 MiB), read whole.
TEST(ParseJSONTest, LargeDictIsReadWhole) {
  Outcome o = RunText(
      "LET text <= \"{\" + join(array={SELECT format(format='\"k%v\":%v', args=[_value, _value]) AS p FROM "
      "range(end=200000)}.p, sep=\",\") + \",\\\"k7\\\":-7}\" "
      "LET d <= parse_json(data=text) "
      "SELECT len(list=d) AS n, d.k0 AS first, d.k7 AS again, d.k123456 AS mid, "
      "d.k199999 AS last FROM scope()");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows, std::vector<std::string>{R"({"n":200000,"first":0,"again":-7,"mid":123456,"last":199999})"});
}

// The elements are counted as they are read: a short text whose values
// are far larger than it ends at the budget, where the same text alone
// fits.
TEST(ParseJSONTest, ReadingStopsAtTheBudget) {
  const char* const texts[] = {
      // One member again and again: each key is counted though it replaces.
      R"~("{" + "\"k\":0," * 150000 + "\"k\":0}")~",
      R"~("[" + "{\"a\":0}," * 100000 + "{}]")~",
      R"~("[" + "[[0]]," * 150000 + "0]")~",
  };
  for (const char* text : texts) {
    Outcome fits = RunText(std::string("SELECT len(list=") + text + ") AS n FROM scope()", WithMemory(4 * kMiB));
    EXPECT_EQ(fits.error, "") << text;
    for (const char* fn : {"parse_json", "parse_json_array"}) {
      std::string q = std::string("SELECT len(list=") + fn + "(data=" + text + ")) AS n FROM scope()";
      Outcome o = RunText(q, WithMemory(4 * kMiB));
      EXPECT_EQ(o.error, "query memory limit of 4 MiB reached") << q;
      // Without the limit, the same text is read whole.
      Outcome whole = RunText(q);
      EXPECT_EQ(whole.error, "") << q;
      EXPECT_EQ(whole.rows.size(), 1u) << q;
    }
  }
}

}  // namespace
}  // namespace vql
