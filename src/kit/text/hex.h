// Hexadecimal digits: encoding bytes as lower-case text and reading digits
// back. Header-only: the JSON codec and the audit parser use it per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit in either letter case; -1 for any
// other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends two lower-case digits per byte.
inline void AppendHex(std::string& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kLowerHexDigits[p[i] >> 4]);
    out.push_back(kLowerHexDigits[p[i] & 0xf]);
  }
}

inline std::string HexEncode(const void* data, size_t n) {
  std::string out;
  out.reserve(n * 2);
  AppendHex(out, data, n);
  return out;
}

// Decodes pairs of digits (either letter case) into `out`, which must hold
// hex.size() / 2 bytes. False, with `out` partly written, on an odd length
// or a character that is not a digit.
inline bool DecodeHex(std::string_view hex, char* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace text
