#include "sources/aggregator/json_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SetJSONPath, SetsReplacesAndCreates) {
  struct Case {
    const char* name;
    std::string doc, path, value, want;
  };
  const std::vector<Case> cases = {
      {"new top-level key goes last", R"({"a":1,"b":2})", "c", "3", R"({"a":1,"b":2,"c":3})"},
      {"replace keeps position", R"({"a":1,"b":2,"c":3})", "b", R"("x")", R"({"a":1,"b":"x","c":3})"},
      {"replace an object value", R"({"a":{"k":[1,{"z":"}"}]},"b":2})", "a", "0", R"({"a":0,"b":2})"},
      {"into an existing object", R"({"event":{"action":"x"},"z":1})", "event.start", R"("t")",
       R"({"event":{"action":"x","start":"t"},"z":1})"},
      {"replace nested", R"({"event":{"start":"old","end":"e"}})", "event.start", R"("new")",
       R"({"event":{"start":"new","end":"e"}})"},
      {"missing objects are created", R"({"a":1})", "queltaio.repeat.count", "2",
       R"({"a":1,"queltaio":{"repeat":{"count":2}}})"},
      {"partly missing", R"({"queltaio":{"agent":{}}})", "queltaio.repeat.count", "2",
       R"({"queltaio":{"agent":{},"repeat":{"count":2}}})"},
      {"empty object", "{}", "event.end", R"("e")", R"({"event":{"end":"e"}})"},
      {"empty inner object", R"({"event":{}})", "event.end", R"("e")", R"({"event":{"end":"e"}})"},
      {"a scalar on the way becomes an object", R"({"event":"flat","b":1})", "event.end", R"("e")",
       R"({"event":{"end":"e"},"b":1})"},
      {"key with a dot-free escape", R"({"\u0061":1})", "a", "2", R"({"\u0061":2})"},
      {"lookalike keys in strings are not keys", R"({"x":"\"event\":{","event":{}})", "event.a", "1",
       R"({"x":"\"event\":{","event":{"a":1}})"},
      {"white space is kept", "{ \"a\" : 1 ,\n \"b\" : { } }", "b.c", "true",
       "{ \"a\" : 1 ,\n \"b\" : { \"c\":true} }"},
      {"@ keys", R"({"@timestamp":"old","x":1})", "@timestamp", R"("new")", R"({"@timestamp":"new","x":1})"},
      {"a number last in its object", R"({"a":{"n":-1.5e3},"b":0})", "a.n", "7", R"({"a":{"n":7},"b":0})"},
      {"escaped quotes and brackets in keys and texts", R"({"k\"}":"v]\\","x":{"y":"{["}})", "x.z", "1",
       R"({"k\"}":"v]\\","x":{"y":"{[","z":1}})"},
      {"an array on the way becomes an object", R"({"a":[{"b":1}],"c":2})", "a.b", "3", R"({"a":{"b":3},"c":2})"},
      {"the first of two equal keys", R"({"a":1,"a":2})", "a", "3", R"({"a":3,"a":2})"},
      {"a key written with a surrogate pair", R"({"\ud83d\ude00":{}})", "\xf0\x9f\x98\x80.b", "null",
       R"({"\ud83d\ude00":{"b":null}})"},
      {"white space around the document", " \n{\"a\":1}\t", "b", "2", " \n{\"a\":1,\"b\":2}\t"},
      {"null and true values are replaced whole", R"({"a":null,"b":true})", "a", "false", R"({"a":false,"b":true})"},
  };
  for (const auto& c : cases) {
    auto got = aggregator::SetJSONPath(c.doc, c.path, c.value);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SetJSONPath, RefusesWhatItCannotEdit) {
  struct Case {
    const char* name;
    std::string doc, path, value;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"a\":", "a", "1"},       {"not an object", "[1,2]", "a", "1"}, {"a text", R"("{}")", "a", "1"},
      {"trailing garbage", "{} {}", "a", "1"}, {"bad value", "{}", "a", "{"},        {"empty path", "{}", "", "1"},
      {"empty segment", "{}", "a..b", "1"},
  };
  for (const auto& c : cases) EXPECT_FALSE(aggregator::SetJSONPath(c.doc, c.path, c.value).ok()) << c.name;
}

}  // namespace
