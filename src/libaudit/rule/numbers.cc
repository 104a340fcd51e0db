#include "libaudit/rule/numbers.h"

#include <string>

namespace rule::numbers {

namespace {

runtime::Error Failure(const runtime::Error& kind, std::string_view s) {
  return runtime::Error::WrapText(kind, "parsing \"" + std::string(s) + "\": " + kind.message());
}

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Digits only (the prefix handled), into at most `max`.
runtime::Result<uint64_t> Digits(std::string_view orig, std::string_view s, int base, uint64_t max) {
  if (s.empty()) return Failure(ErrSyntax(), orig);
  uint64_t n = 0;
  for (char c : s) {
    int d = Digit(c);
    if (d >= base) return Failure(ErrSyntax(), orig);
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return Failure(ErrRange(), orig);
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return n;
}

runtime::Result<uint64_t> Unsigned(std::string_view orig, std::string_view s, int base, uint64_t max) {
  if (s.empty()) return Failure(ErrSyntax(), orig);
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
      if (p == 'x') base = 16, s.remove_prefix(2);
      else if (p == 'o') base = 8, s.remove_prefix(2);
      else if (p == 'b') base = 2, s.remove_prefix(2);
      else {
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) return uint64_t{0};
      }
    }
  }
  return Digits(orig, s, base, max);
}

uint64_t MaxUnsigned(int bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

}  // namespace

const runtime::Error& ErrSyntax() {
  static const runtime::Error e = runtime::Error::New("invalid syntax");
  return e;
}

const runtime::Error& ErrRange() {
  static const runtime::Error e = runtime::Error::New("value out of range");
  return e;
}

runtime::Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  return Unsigned(s, s, base, MaxUnsigned(bits));
}

runtime::Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  auto u = Unsigned(s, body, base, negative ? limit : limit - 1);
  if (!u.ok()) return u.error();
  return negative ? -static_cast<int64_t>(*u - 1) - 1 : static_cast<int64_t>(*u);
}

runtime::Result<uint32_t> ParseDecimal(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto u = Digits(s, body, 10, negative ? uint64_t{1} << 31 : 0xFFFFFFFFu);
  if (!u.ok()) return u.error();
  return negative ? static_cast<uint32_t>(-static_cast<int64_t>(*u)) : static_cast<uint32_t>(*u);
}

}  // namespace rule::numbers
