// Rule-value integer parsing: prefixes, signs, widths, and syntax versus
// range failures (callers fall back to name lookups only on syntax).
#include <gtest/gtest.h>

#include "libaudit/rule/numbers.h"

namespace rule::numbers {
namespace {

enum Outcome { kOK, kSyntax, kRange };

TEST(NumbersTest, ParseUintBase0) {
  struct Case {
    const char* text;
    Outcome outcome;
    uint64_t want;
  } cases[] = {
      {"0", kOK, 0},
      {"10", kOK, 10},
      {"0x1F", kOK, 31},
      {"0X1f", kOK, 31},
      {"017", kOK, 15},
      {"0o17", kOK, 15},
      {"0b101", kOK, 5},
      {"4294967295", kOK, 4294967295u},
      {"0xffffffff", kOK, 4294967295u},
      {"4294967296", kRange, 0},
      {"0x100000000", kRange, 0},
      {"", kSyntax, 0},
      {"-1", kSyntax, 0},
      {"+1", kSyntax, 0},
      {"0x", kSyntax, 0},
      {"09", kSyntax, 0},
      {"0b2", kSyntax, 0},
      {"1a", kSyntax, 0},
      {" 1", kSyntax, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseUint(c.text, 0, 32);
    switch (c.outcome) {
      case kOK:
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
        EXPECT_EQ(*r, c.want) << c.text;
        break;
      case kSyntax:
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_TRUE(r.error().Is(ErrSyntax())) << c.text << ": " << r.error().message();
        EXPECT_EQ(r.error().message(), std::string("parsing \"") + c.text + "\": invalid syntax");
        break;
      case kRange:
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_TRUE(r.error().Is(ErrRange())) << c.text << ": " << r.error().message();
        EXPECT_EQ(r.error().message(), std::string("parsing \"") + c.text + "\": value out of range");
        break;
    }
  }
  // Base 10 reads no prefix.
  EXPECT_FALSE(ParseUint("0x10", 10, 32).ok());
  EXPECT_EQ(*ParseUint("0010", 10, 32), 10u);
}

TEST(NumbersTest, ParseIntBase0) {
  struct Case {
    const char* text;
    Outcome outcome;
    int64_t want;
  } cases[] = {
      {"-1", kOK, -1},
      {"+7", kOK, 7},
      {"-0x10", kOK, -16},
      {"2147483647", kOK, 2147483647},
      {"-2147483648", kOK, -2147483648LL},
      {"2147483648", kRange, 0},
      {"-2147483649", kRange, 0},
      {"-", kSyntax, 0},
      {"--1", kSyntax, 0},
      {"-EPERM", kSyntax, 0},
      {"-0", kOK, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text, 0, 32);
    if (c.outcome == kOK) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_TRUE(r.error().Is(c.outcome == kRange ? ErrRange() : ErrSyntax())) << c.text;
    }
  }
}

TEST(NumbersTest, ParseDecimal) {
  EXPECT_EQ(*ParseDecimal("59"), 59u);
  EXPECT_EQ(*ParseDecimal("+59"), 59u);
  EXPECT_EQ(*ParseDecimal("-1"), 4294967295u);
  EXPECT_EQ(*ParseDecimal("4294967295"), 4294967295u);
  EXPECT_EQ(*ParseDecimal("-2147483648"), 0x80000000u);
  EXPECT_TRUE(ParseDecimal("4294967296").error().Is(ErrRange()));
  EXPECT_TRUE(ParseDecimal("-2147483649").error().Is(ErrRange()));
  EXPECT_TRUE(ParseDecimal("0x10").error().Is(ErrSyntax()));
  EXPECT_TRUE(ParseDecimal("open").error().Is(ErrSyntax()));
  EXPECT_TRUE(ParseDecimal("").error().Is(ErrSyntax()));
}

}  // namespace
}  // namespace rule::numbers
