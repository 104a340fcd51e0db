// Integer parsing for texts that must be numbers as a whole (no spaces, no
// trailing characters), with syntax and range failures told apart.
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

enum class NumberStatus {
  kOk,
  kSyntax,  // not a number of the base (also: empty)
  kRange,   // a number, but beyond the limit
};

// Digits of `base` (2 to 36; letters in either case) making up the whole
// text: no sign, no prefix. The first fault decides: a character that is
// not a digit of the base is a syntax error, a value past `max` a range
// error. `out` is written only on success.
NumberStatus ParseDigits(std::string_view s, unsigned base, uint64_t max, uint64_t& out);

// As ParseDigits; base 0 takes it from the prefix: "0x" hexadecimal, "0o"
// octal, "0b" binary (either letter case, and only with at least one more
// character), a bare leading "0" octal, else decimal.
NumberStatus ParseUnsigned(std::string_view s, unsigned base, uint64_t max, uint64_t& out);

// An optional "+" or "-", then as ParseUnsigned, within the range of a
// signed integer of `bits` bits (1 to 64).
NumberStatus ParseSigned(std::string_view s, unsigned base, int bits, int64_t& out);

}  // namespace text
