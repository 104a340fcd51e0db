#include "config/yaml_value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using config::Value;

TEST(YamlResolveTest, PlainScalars) {
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"NULL", Value()},
      {"true", true},
      {"False", false},
      {"yes", "yes"},
      {"on", "on"},
      {"42", 42},
      {"-7", -7},
      {"0x1f", 31},
      {"0o17", 15},
      {"0755", 493},
      {"1_000", 1000},
      {"0b101", 5},
      {"1.5", 1.5},
      {"-2.5e3", -2500.0},
      {".5", 0.5},
      {"18446744073709551615", uint64_t{18446744073709551615u}},
      {"1h30m", "1h30m"},
      {"10s", "10s"},
      {"2024-01-02", "2024-01-02"},
      {"1.2.3", "1.2.3"},
      {"-", "-"},
      {"+", "+"},
  };
  for (const auto& c : cases) {
    Value got = config::yaml::ResolvePlain(c.text);
    EXPECT_EQ(got, c.want) << c.text << " -> " << got.dump();
    EXPECT_EQ(got.type(), c.want.type()) << c.text;
  }
  EXPECT_TRUE(std::isinf(config::yaml::ResolvePlain(".inf").get<double>()));
  EXPECT_TRUE(std::isnan(config::yaml::ResolvePlain(".nan").get<double>()));
}

TEST(YamlParseTest, QuotedScalarsStayTextsAndKeysLowerCase) {
  auto v = config::yaml::Parse(R"(
Quoted: "true"
Single: '42'
Block: |
  line
Plain: 42
Tagged: !!str 7
Nested:
  InnerKey: [1, "2", x]
)",
                               true);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, Value::parse(R"({"quoted":"true","single":"42","block":"line\n","plain":42,"tagged":"7",
                                 "nested":{"innerkey":[1,"2","x"]}})"));
  auto kept = config::yaml::Parse("Key: 1\n", false);
  EXPECT_EQ(*kept, Value::parse(R"({"Key":1})"));
  EXPECT_FALSE(config::yaml::Parse("a: [1,\n", true).ok());
}

TEST(YamlEmitTest, RoundTripsEveryKind) {
  Value v = Value::parse(R"({
    "s": "text", "empty": "", "boolish": "true", "numish": "0x10", "nullish": "~", "spaces": "  lead",
    "colon": "a: b", "hash": "x #y", "multi": "l1\nl2\n", "dash": "- item", "quote": "say \"hi\"",
    "b": false, "i": -12, "u": 18446744073709551615, "f": 1.0, "g": 2.5e-8, "big": 1e300,
    "list": [1, "two", [3], {"k": "v"}], "map": {"inner": {"deep": "x"}}, "emptylist": [], "emptymap": {}
  })");
  std::string text = config::yaml::Emit(v);
  auto back = config::yaml::Parse(text, false);
  ASSERT_TRUE(back.ok()) << text;
  EXPECT_EQ(nlohmann::json::parse(back->dump()), nlohmann::json::parse(v.dump())) << text;
  EXPECT_EQ((*back)["f"].type(), Value::value_t::number_float) << text;
}

// A text that is the whole document reads back as itself, the document
// markers included.
TEST(YamlEmitTest, ATextAloneReadsBack) {
  for (const char* text : {"---", "...", "--- x", "... x", "-", "text", "", "true", "~", "a: b", "- x", "#"}) {
    Value v = text;
    auto written = config::yaml::EmitChecked(v);
    ASSERT_TRUE(written.ok()) << text << ": " << written.error().message();
    auto back = config::yaml::Parse(*written, false);
    ASSERT_TRUE(back.ok()) << *written;
    EXPECT_EQ(*back, v) << "[" << text << "] written as [" << *written << "]";
  }
}

// YAML bounds an implicit key at 1024 characters as written: a longer key,
// counted in characters or in the escapes it is written with, reads back as
// itself beside short keys.
TEST(YamlEmitTest, KeysPastTheImplicitKeyBoundReadBack) {
  const std::string nuls(300, '\0');  // 300 bytes, 1,200 characters escaped
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"plain, 1,025 characters", std::string(1025, 'k')}, {"plain, 5,000 characters", std::string(5000, 'k')},
      {"escaped past the bound", "NULL" + nuls + "v"},     {"numeric-looking", std::string(1100, '1')},
      {"just under the bound", std::string(1000, 'k')},
  };
  for (const auto& c : cases) {
    Value v = Value::object();
    v["a"] = 1;
    v[c.key] = Value::parse(R"({"inner": ["one", "two"], "z": "z"})");
    v["zz"] = "last";
    auto written = config::yaml::EmitChecked(v);
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.error().message();
    auto back = config::yaml::Parse(*written, false);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(nlohmann::json::parse(back->dump()), nlohmann::json::parse(v.dump())) << c.name;
    // The short keys stay implicit.
    const std::string lines = "\n" + *written;
    EXPECT_NE(lines.find("\na: 1\n"), std::string::npos) << c.name << ":\n" << *written;
    EXPECT_NE(lines.find("\nzz: last\n"), std::string::npos) << c.name << ":\n" << *written;
  }
}

}  // namespace
