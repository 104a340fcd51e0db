#include "kit/text/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace text {
namespace {

TEST(Utf8Prefix, CutsAtMostMaxBytesAndNeverInsideACharacter) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},                       // short enough: whole
      {"abc", 10, "abc"},                      //
      {"abcd", 3, "abc"},                      // ASCII: at max
      {"abcd", 0, ""},                         //
      {"ab\xC3\xA9", 3, "ab"},                 // "é" (2 bytes) would be split: before it
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9"},        // "é" ends at max: kept
      {"a\xE2\x82\xAC", 2, "a"},               // "€" (3 bytes), cut after its first byte
      {"a\xE2\x82\xAC", 3, "a"},               // and after its second
      {"a\xE2\x82\xAC!", 4, "a\xE2\x82\xAC"},  // whole
      {"\xF0\x9F\x98\x80x", 3, ""},            // a 4-byte character at the start: nothing
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"ab\x80\x80\x80", 3, "a"},   // stray continuation bytes belong with the byte before them
      {"ab\xFF\xFE", 3, "ab\xFF"},  // other bytes that are not UTF-8 count one each
  };
  for (const auto& c : cases) {
    auto got = Utf8Prefix(c.in, c.max);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in) << " at " << c.max;
    EXPECT_EQ(got.data(), c.in.data());  // a view of the input
  }
}

}  // namespace
}  // namespace text
