#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kit/json/errors.h"
#include "kit/json/escape.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"

namespace {

using namespace std::string_literals;

TEST(Reader, SyntaxErrorTexts) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\" x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) {
    auto err = json::Validate(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.want) << c.in;
    EXPECT_TRUE(err.Is(json::ErrSyntax()));
    // The reader reports the same.
    std::string target = "kept";
    auto err2 = json::Unmarshal(c.in, &target);
    ASSERT_TRUE(err2);
    EXPECT_EQ(err2.message(), c.want);
    EXPECT_EQ(target, "kept");
  }
}

TEST(Reader, ErrorOffsetCountsBytesRead) {
  int64_t off = -1;
  ASSERT_TRUE(json::Validate("[1, x]", &off));
  EXPECT_EQ(off, 5);
  ASSERT_TRUE(json::Validate("\"ab", &off));
  EXPECT_EQ(off, 3);
}

TEST(Reader, ValidDocuments) {
  for (const char* ok : {"0", "-0.5e-3", "1E+2", " \t\r\n{\"a\":[true,false,null,{}],\"b\":\"\\u00e9\"} ", "[]", "{}",
                         "\"\"", "[[[]]]"}) {
    EXPECT_FALSE(json::Validate(ok)) << ok;
  }
}

TEST(Reader, NestingLimit) {
  std::string deep(json::kMaxNestingDepth, '[');
  deep += std::string(json::kMaxNestingDepth, ']');
  EXPECT_FALSE(json::Validate(deep));
  std::string too_deep(json::kMaxNestingDepth + 1, '[');
  auto err = json::Validate(too_deep);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid character '[' exceeded max depth");
}

TEST(Reader, StringDecoding) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("abc")", "abc"},
      {R"( "x" )", "x"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\ufffd"},
      {R"("\ude00")", "\ufffd"},
      {R"("\ud83dx")", "\ufffdx"},
      {R"("\ud83d\u0041")", "\ufffdA"},
      {"\"\xff\"", "\ufffd"},
      {"\"a\xed\xa0\x80z\"", "a\ufffd\ufffd\ufffdz"},
      {"\"é\"", "é"},
      {"\"a<b>\u2028\"", "a<b>\u2028"},
  };
  for (const auto& c : cases) {
    std::string out = "previous";
    auto err = json::Unmarshal(c.in, &out);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Reader, NullLeavesTheTargetAndOtherKindsAreRefused) {
  std::string t = "before";
  EXPECT_FALSE(json::Unmarshal("null", &t));
  EXPECT_EQ(t, "before");
  const struct {
    const char* in;
    const char* kind;
  } cases[] = {{"42", "number"},  {"-1.5", "number"},   {"true", "bool"},
               {"false", "bool"}, {"[\"a\"]", "array"}, {"{}", "object"}};
  for (const auto& c : cases) {
    auto err = json::Unmarshal(c.in, &t);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), std::string("json: cannot unmarshal ") + c.kind + " into value of type string");
    EXPECT_TRUE(err.Is(json::ErrUnmarshalType()));
    EXPECT_EQ(t, "before");
  }
  auto err = json::Unmarshal("\"x\"", nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(json::ErrInvalidUnmarshal()));
}

// Any valid UTF-8 text survives writing and reading back.
TEST(Reader, RoundTripOfWrittenStrings) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "\"", "\\", "\n", "\x01", "é", "€", "😀", "\u2028", "<", "/", " ", "\x7f"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    std::string back;
    ASSERT_FALSE(json::Unmarshal(json::Quote(s), &back));
    ASSERT_EQ(back, s);
  }
}

namespace views {

// The text rebuilt from the views alone, white space left out: equal to
// the compacted input when every part was found where it is.
std::string Rebuild(const json::RawView& v) {
  std::string out;
  size_t pos = 0;
  json::RawView key, part;
  if (v.is_array()) {
    out += '[';
    while (v.NextElement(pos, part)) {
      if (out.size() > 1) out += ',';
      out += Rebuild(part);
    }
    return out + ']';
  }
  if (v.is_object()) {
    out += '{';
    while (v.NextMember(pos, key, part)) {
      if (out.size() > 1) out += ',';
      out += std::string(key.text()) + ':' + Rebuild(part);
    }
    return out + '}';
  }
  return std::string(v.text());
}

TEST(RawView, PartsAreViewsOfTheText) {
  const std::string docs[] = {
      " [ ] ",
      "{}",
      "[1, -2.5e+3 ,true,false,null, \"a\\\"]}\" , {\"k\\\\\":[{}]} ]",
      "{ \"a\" : 1 ,\n \"b\" : { \"c\" : [ \"x,y\" , [ ] ] } , \"\\u0061\":\"}\" }",
      "\"top\"",
      " 12 ",
      "[[[[\"deep\"]]],0]",
  };
  for (const auto& d : docs) {
    auto v = json::RawView::Of(d);
    ASSERT_TRUE(v.ok()) << d;
    json::Writer compact;
    ASSERT_FALSE(json::Compact(compact, d, false));
    EXPECT_EQ(Rebuild(*v), compact.view()) << d;
    // Each part lies inside the input.
    EXPECT_GE(v->text().data(), d.data());
    EXPECT_LE(v->text().data() + v->text().size(), d.data() + d.size());
  }
}

TEST(RawView, KindsAndRefusedText) {
  const struct {
    const char* in;
    const char* kind;
  } cases[] = {{"{}", "object"}, {"[]", "array"},   {"\"\"", "string"}, {"null", "null"},
               {"true", "bool"}, {"false", "bool"}, {"-0.5", "number"}};
  for (const auto& c : cases) EXPECT_STREQ(json::RawView::Of(c.in)->kind(), c.kind) << c.in;

  auto bad = json::RawView::Of("[1,]");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(json::ErrSyntax()));
  EXPECT_EQ(bad.error().message(), "invalid character ']' looking for beginning of value");

  // Walking what is not a container gives nothing.
  size_t pos = 0;
  json::RawView key, part;
  EXPECT_FALSE(json::RawView::Of("\"[1]\"")->NextElement(pos, part));
  EXPECT_FALSE(json::RawView::Of("[1]")->NextMember(pos, key, part));
}

TEST(RawView, DecodingAnElementAsTheTextReaderDoes) {
  const std::string elements[] = {
      "\"plain\"",
      "\"\\u00e9\\ud83d\\ude00\\/\"",
      "\"\\ud800x\"",
      "\"\\udc00\"",
      "\"bad \xff utf8\"",
      "null",
      "1",
      "{\"a\":1}",
      "[\"x\"]",
      "false",
  };
  for (const auto& e : elements) {
    const std::string text = "[" + e + "]";  // the views point into it
    auto doc = json::RawView::Of(text);
    ASSERT_TRUE(doc.ok()) << e;
    size_t pos = 0;
    json::RawView part;
    ASSERT_TRUE(doc->NextElement(pos, part));
    std::string from_view = "kept", from_text = "kept";
    auto a = json::Unmarshal(part, &from_view);
    auto b = json::Unmarshal(e, &from_text);
    EXPECT_EQ(static_cast<bool>(a), static_cast<bool>(b)) << e;
    if (a) {
      EXPECT_EQ(a.message(), b.message()) << e;
    }
    EXPECT_EQ(from_view, from_text) << e;
  }
  EXPECT_TRUE(json::Unmarshal(*json::RawView::Of("\"x\""), nullptr).Is(json::ErrInvalidUnmarshal()));
}

}  // namespace views

}  // namespace
