#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "kit/json/encode.h"
#include "kit/json/reader.h"

namespace {

using json::Marshal;

TEST(Marshal, TextWithoutHtmlEscapingAndNoFinalNewline) {
  auto r = Marshal(std::string("a<b>&c"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "\"a<b>&c\"");
}

TEST(Marshal, Scalars) {
  EXPECT_EQ(*Marshal(true), "true");
  EXPECT_EQ(*Marshal(false), "false");
  EXPECT_EQ(*Marshal(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(*Marshal(uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(*Marshal(uint16_t{65535}), "65535");
  EXPECT_EQ(*Marshal(0.1f), "0.1");
  EXPECT_EQ(*Marshal(1e21), "1e+21");
}

TEST(Marshal, AbsentReferencesAndEmptyContainers) {
  std::shared_ptr<int> none;
  std::unique_ptr<std::vector<int>> no_list;
  std::optional<std::string> no_text;
  EXPECT_EQ(*Marshal(none), "null");
  EXPECT_EQ(*Marshal(no_list), "null");
  EXPECT_EQ(*Marshal(no_text), "null");
  EXPECT_EQ(*Marshal(json::Value()), "null");
  EXPECT_EQ(*Marshal(std::vector<int>{}), "[]");
  EXPECT_EQ(*Marshal(std::map<std::string, int>{}), "{}");
  auto some = std::make_shared<int>(7);
  EXPECT_EQ(*Marshal(some), "7");
}

TEST(Marshal, MapKeysSortedByByteOrder) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}};
  EXPECT_EQ(*Marshal(m), R"({"B":3,"a":2,"b":1,"é":4})");
  // Integer keys are sorted as texts, not as numbers.
  std::map<int, std::string> n{{10, "x"}, {9, "y"}, {-1, "z"}};
  EXPECT_EQ(*Marshal(n), R"({"-1":"z","10":"x","9":"y"})");
}

TEST(Marshal, ElementsOfListsAndMapsAreWrittenEvenWhenEmpty) {
  json::Object props{{"empty", ""},           {"no", false},     {"zero", 0},
                     {"list", json::Array{}}, {"null", nullptr}, {"obj", json::Object{}}};
  EXPECT_EQ(*Marshal(props), R"({"empty":"","list":[],"no":false,"null":null,"obj":{},"zero":0})");
  std::vector<std::string> v{"", "a"};
  EXPECT_EQ(*Marshal(v), R"(["","a"])");
}

TEST(Marshal, DynamicValuesNested) {
  json::Object o{{"n", json::Array{1, -2, 2.5, uint64_t{3}, 0.1, "t", true}},
                 {"m", json::Object{{"z", 1}, {"a", json::Object{{"q", "\"x\""}}}}}};
  EXPECT_EQ(*Marshal(o), R"({"m":{"a":{"q":"\"x\""},"z":1},"n":[1,-2,2.5,3,0.1,"t",true]})");
}

TEST(Marshal, DynamicObjectMembersInByteOrderOfTheirKeys) {
  // The value keeps the order members were added in; the text does not.
  json::Value v = json::Value::object();
  v["z"] = 1;
  v["b"] = json::Value::parse(R"({"y":[{"k2":1,"k1":2}],"x":null})");
  v["B"] = "upper";
  v["\xc3\xa9"] = 4;
  EXPECT_EQ(*Marshal(v), R"({"B":"upper","b":{"x":null,"y":[{"k1":2,"k2":1}]},"z":1,"é":4})");
}

TEST(Marshal, DynamicValueKinds) {
  const struct {
    json::Value v;
    const char* want;
  } cases[] = {
      {json::Value(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {json::Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {json::Value(1e21), "1e+21"},
      {json::Value(0.1), "0.1"},
      {json::Value::parse("12.0"), "12"},
      {json::Value("a<b\xff"), R"("a<b\ufffd")"},
      {json::Value::binary({'f', 'o', 'o', 'b'}), R"("Zm9vYg==")"},
      {json::Value::array(), "[]"},
      {json::Value::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(*Marshal(c.v), c.want) << c.v.dump();
}

TEST(Marshal, DiscardedValueIsAFaultOfTheCaller) {
  // What a failed parse without exceptions leaves has no JSON text.
  json::Value gone = json::Value::parse("{", nullptr, false);
  ASSERT_TRUE(gone.is_discarded());
  EXPECT_THROW((void)Marshal(json::Array{1, gone}), std::logic_error);
}

TEST(Marshal, ByteListsAsBase64) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {{"", "\"\""},        {"f", "\"Zg==\""},        {"fo", "\"Zm8=\""},
               {"foo", "\"Zm9v\""}, {"foob", "\"Zm9vYg==\""}, {"\xff\xfe\xfd", "\"//79\""}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(*Marshal(bytes), c.want);
  }
}

TEST(Marshal, NaNAnywhereFailsTheWholeValue) {
  json::Object o{{"a", "fine"}, {"b", json::Array{1, std::nan("")}}};
  auto r = Marshal(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  std::string out = "kept";
  EXPECT_TRUE(json::MarshalAppend(out, o));
  EXPECT_EQ(out, "kept");
}

struct FixedHook {
  runtime::Result<std::string> r;
  runtime::Result<std::string> MarshalJSON() const { return r; }
};

std::vector<FixedHook> Hook(runtime::Result<std::string> r) { return {FixedHook{std::move(r)}}; }

const std::string kHookType = typeid(FixedHook).name();

TEST(Marshal, HookOutputIsCheckedAndCompacted) {
  EXPECT_EQ(*Marshal(Hook(std::string(" { \"k\" : [ 1 , \"a b\" ] }\n"))), R"([{"k":[1,"a b"]}])");

  auto bad = Marshal(Hook(std::string("{\"k\":")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "json: error calling MarshalJSON for type " + kHookType + ": unexpected end of JSON input");
  EXPECT_TRUE(bad.error().Is(json::ErrMarshaler()));

  auto failed = Marshal(Hook(runtime::Error::New("boom")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "json: error calling MarshalJSON for type " + kHookType + ": boom");
}

TEST(Marshal, CompactEscapesHtmlOnlyWhenAsked) {
  const std::string in = "{ \"a\" : \"<&>\u2028\" , \"b\\\"<\" : 1 }";
  json::Writer plain;
  ASSERT_FALSE(json::Compact(plain, in, false));
  EXPECT_EQ(plain.view(), "{\"a\":\"<&>\u2028\",\"b\\\"<\":1}");
  json::Writer html;
  ASSERT_FALSE(json::Compact(html, in, true));
  EXPECT_EQ(html.view(), R"({"a":"\u003c\u0026\u003e\u2028","b\"\u003c":1})");

  // Every byte of a long text may grow sixfold.
  const std::string many = "\"" + std::string(5000, '<') + "\"";
  json::Writer grown;
  ASSERT_FALSE(json::Compact(grown, many, true));
  EXPECT_EQ(grown.size(), 5000u * 6 + 2);
}

// A hook that marshals while its caller is encoding must not disturb the
// caller's buffer.
struct NestedHook {
  runtime::Result<std::string> MarshalJSON() const { return json::Marshal(std::vector<std::string>{"in", "ner"}); }
};

TEST(Marshal, HookThatMarshalsInsideAnEncoding) {
  std::map<std::string, std::optional<NestedHook>> o{{"a", std::nullopt}, {"h", NestedHook{}}, {"z", std::nullopt}};
  EXPECT_EQ(*Marshal(o), R"({"a":null,"h":["in","ner"],"z":null})");
}

}  // namespace
