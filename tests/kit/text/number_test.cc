#include "kit/text/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace text {
namespace {

constexpr auto kOk = NumberStatus::kOk;
constexpr auto kSyntax = NumberStatus::kSyntax;
constexpr auto kRange = NumberStatus::kRange;

TEST(ParseDigits, WholeTextInTheBaseUpToTheLimit) {
  const struct {
    const char* s;
    unsigned base;
    uint64_t max;
    NumberStatus st;
    uint64_t want;
  } cases[] = {
      {"0", 10, UINT64_MAX, kOk, 0},
      {"18446744073709551615", 10, UINT64_MAX, kOk, UINT64_MAX},
      {"18446744073709551616", 10, UINT64_MAX, kRange, 0},
      {"4294967295", 10, 0xFFFFFFFF, kOk, 0xFFFFFFFF},
      {"4294967296", 10, 0xFFFFFFFF, kRange, 0},
      {"c000003E", 16, 0xFFFFFFFF, kOk, 0xC000003E},
      {"777", 8, UINT64_MAX, kOk, 0777},
      {"8", 8, UINT64_MAX, kSyntax, 0},
      {"g", 16, UINT64_MAX, kSyntax, 0},
      {"z", 36, UINT64_MAX, kOk, 35},
      {"", 10, UINT64_MAX, kSyntax, 0},
      {"+1", 10, UINT64_MAX, kSyntax, 0},
      {"1 ", 10, UINT64_MAX, kSyntax, 0},
      {"0x10", 16, UINT64_MAX, kSyntax, 0},  // no prefix here
      // The first fault decides.
      {"99999999999999999999x", 10, UINT64_MAX, kRange, 0},
      {"1x99999999999999999999", 10, UINT64_MAX, kSyntax, 0},
  };
  for (const auto& c : cases) {
    uint64_t out = 12345;
    EXPECT_EQ(ParseDigits(c.s, c.base, c.max, out), c.st) << c.s;
    EXPECT_EQ(out, c.st == kOk ? c.want : 12345u) << c.s << ": written only on success";
  }
}

TEST(ParseUnsigned, BaseZeroReadsThePrefix) {
  const struct {
    const char* s;
    NumberStatus st;
    uint64_t want;
  } cases[] = {
      {"0", kOk, 0},
      {"00", kOk, 0},
      {"017", kOk, 15},
      {"0o17", kOk, 15},
      {"0O17", kOk, 15},
      {"0x1f", kOk, 31},
      {"0X1F", kOk, 31},
      {"0b101", kOk, 5},
      {"0B101", kOk, 5},
      {"42", kOk, 42},
      {"0x", kSyntax, 0},
      {"0b", kSyntax, 0},
      {"08", kSyntax, 0},
      {"0b2", kSyntax, 0},
      {"", kSyntax, 0},
      {"-1", kSyntax, 0},
      {"0xffffffffffffffff", kOk, UINT64_MAX},
      {"0x10000000000000000", kRange, 0},
  };
  for (const auto& c : cases) {
    uint64_t out = 0;
    EXPECT_EQ(ParseUnsigned(c.s, 0, UINT64_MAX, out), c.st) << c.s;
    if (c.st == kOk) {
      EXPECT_EQ(out, c.want) << c.s;
    }
  }
  uint64_t out = 0;
  EXPECT_EQ(ParseUnsigned("010", 10, UINT64_MAX, out), kOk) << "a fixed base reads no prefix";
  EXPECT_EQ(out, 10u);
}

TEST(ParseSigned, SignAndTheRangeOfTheWidth) {
  const struct {
    const char* s;
    unsigned base;
    int bits;
    NumberStatus st;
    int64_t want;
  } cases[] = {
      {"-9223372036854775808", 10, 64, kOk, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", 10, 64, kOk, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 10, 64, kRange, 0},
      {"-9223372036854775809", 10, 64, kRange, 0},
      {"+7", 10, 64, kOk, 7},
      {"-2147483648", 10, 32, kOk, INT32_MIN},
      {"2147483648", 10, 32, kRange, 0},
      {"-0x10", 0, 32, kOk, -16},
      {"-", 10, 64, kSyntax, 0},
      {"+-1", 10, 64, kSyntax, 0},
      {"", 10, 64, kSyntax, 0},
  };
  for (const auto& c : cases) {
    int64_t out = 0;
    EXPECT_EQ(ParseSigned(c.s, c.base, c.bits, out), c.st) << c.s;
    if (c.st == kOk) {
      EXPECT_EQ(out, c.want) << c.s;
    }
  }
}

}  // namespace
}  // namespace text
