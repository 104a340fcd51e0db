#include "kit/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace text {
namespace {

TEST(Utf8Prefix, CutsAtMostMaxBytesAndNeverInsideACharacter) {
  const std::string garbage(300, '\x80');
  const std::string long_text = std::string(255, 'a') + "\xE2\x82\xAC";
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
      {"ab\xF0\x9F\x98\x80z", 3, "ab"},  // a 4-byte character straddling the cut, after its first byte
      {"ab\xF0\x9F\x98\x80z", 5, "ab"},  // and after its third: back three bytes
      {"ab\xF0\x9F\x98\x80z", 6, "ab\xF0\x9F\x98\x80"},
      {"ab\xE2\x82\xAC\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},  // a 3-byte character complete at the cut
      {"ab\xC3\xA9\x80\x80", 5, "ab\xC3\xA9\x80"},          // a stray byte after a complete character
      // Stray continuation bytes are kept as they are, however many.
      {"ab\x80\x80\x80", 3, "ab\x80"},
      {"ab\x80\x80\x80", 4, "ab\x80\x80"},
      {garbage, 256, std::string_view(garbage).substr(0, 256)},
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},
      // Four continuation bytes after a lead byte: the character ends
      // three bytes after it, the fourth is stray.
      {"a\xF0\x9F\x98\x80\x80\x80", 6, "a\xF0\x9F\x98\x80\x80"},
      // A long text cut inside its last character, as a logged line is.
      {long_text, 256, std::string_view(long_text).substr(0, 255)},
      {long_text, 258, long_text},
      // Other bytes that are not UTF-8 count one each: invalid lead bytes
      // (overlong 0xC0/0xC1, 0xF5 and above) start no character.
      {"ab\xFF\xFE", 3, "ab\xFF"},
      {"a\xC0\x80z", 2, "a\xC0"},
      {"a\xC1\xBF\x80", 2, "a\xC1"},
      {"a\xF5\x80\x80\x80", 3, "a\xF5\x80"},
      {"a\xF8\x88\x80\x80\x80", 4, "a\xF8\x88\x80"},
      // A lead byte whose sequence breaks off before the cut is kept.
      {"a\xE2z\x82\xAC", 3, "a\xE2z"},
      // A lead byte just before the cut is cut, whatever follows it.
      {"a\xC3z", 2, "a"},
  };
  for (const auto& c : cases) {
    auto got = Utf8Prefix(c.in, c.max);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in) << " at " << c.max;
    EXPECT_EQ(got.data(), c.in.data());  // a view of the input
  }
}

}  // namespace
}  // namespace text
