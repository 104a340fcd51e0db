// Cutting a text to a number of bytes without splitting a UTF-8 character,
// for what logs and keys keep of a long text. Header-only.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// `s` when it has at most `max` bytes; else its start of at most `max`
// bytes, cut before the character that byte `max` belongs to: before the
// last byte at or before it that is not a continuation byte. The result
// views `s`.
inline std::string_view Utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace text
