#include "kit/text/number.h"

namespace text {

namespace {

unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  return 99;
}

}  // namespace

NumberStatus ParseDigits(std::string_view s, unsigned base, uint64_t max, uint64_t& out) {
  if (s.empty()) return NumberStatus::kSyntax;
  uint64_t n = 0;
  for (char c : s) {
    const unsigned d = DigitValue(c);
    if (d >= base) return NumberStatus::kSyntax;
    if (n > (max - d) / base) return NumberStatus::kRange;
    n = n * base + d;
  }
  out = n;
  return NumberStatus::kOk;
}

NumberStatus ParseUnsigned(std::string_view s, unsigned base, uint64_t max, uint64_t& out) {
  if (base == 0) {
    base = 10;
    if (!s.empty() && s[0] == '0') {
      const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
      if (p == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else if (p == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) {  // "0" itself
          out = 0;
          return NumberStatus::kOk;
        }
      }
    }
  }
  return ParseDigits(s, base, max, out);
}

NumberStatus ParseSigned(std::string_view s, unsigned base, int bits, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  uint64_t u = 0;
  const NumberStatus st = ParseUnsigned(s, base, negative ? limit : limit - 1, u);
  if (st != NumberStatus::kOk) return st;
  // Two's complement: covers the minimum, whose magnitude has no positive twin.
  out = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumberStatus::kOk;
}

}  // namespace text
