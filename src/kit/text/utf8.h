// Cutting a text to a number of bytes without splitting a UTF-8 character,
// for what logs and keys keep of a long text. Header-only.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// `s` when it has at most `max` bytes; else its first `max` bytes, less the
// start of a character they would split: a lead byte among the last three
// whose sequence runs past the cut, with the continuation bytes after it.
// Bytes that are not UTF-8 (stray continuation bytes, invalid lead bytes)
// count one each and are kept as they are, so garbage is never cut to
// nothing. The result views `s`.
inline std::string_view Utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The last byte before the cut that is not a continuation byte, looked
  // for over three bytes: a character is at most four.
  size_t i = max;
  while (i > 0 && max - i < 3 && (byte(i - 1) & 0xC0) == 0x80) --i;
  if (i == 0 || (byte(i - 1) & 0xC0) == 0x80) return s.substr(0, max);
  size_t lead = i - 1;
  unsigned char b = byte(lead);
  size_t len = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 1;
  return s.substr(0, lead + len > max ? lead : max);
}

}  // namespace text
