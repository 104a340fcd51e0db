#include "libaudit/rule/numbers.h"

#include <string>

#include "kit/text/number.h"

namespace rule::numbers {

namespace {

runtime::Error Failure(const runtime::Error& kind, std::string_view s) {
  return runtime::Error::WrapText(kind, "parsing \"" + std::string(s) + "\": " + kind.message());
}

runtime::Result<uint64_t> Checked(text::NumberStatus st, uint64_t v, std::string_view orig) {
  if (st == text::NumberStatus::kSyntax) return Failure(ErrSyntax(), orig);
  if (st == text::NumberStatus::kRange) return Failure(ErrRange(), orig);
  return v;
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
  uint64_t v = 0;
  const auto st = text::ParseUnsigned(s, static_cast<unsigned>(base), MaxUnsigned(bits), v);
  return Checked(st, v, s);
}

runtime::Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  int64_t v = 0;
  auto st = text::ParseSigned(s, static_cast<unsigned>(base), bits, v);
  if (st != text::NumberStatus::kOk) return Checked(st, 0, s).error();
  return v;
}

runtime::Result<uint32_t> ParseDecimal(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t digits = 0;
  const auto st = text::ParseDigits(body, 10, negative ? uint64_t{1} << 31 : 0xFFFFFFFFu, digits);
  auto u = Checked(st, digits, s);
  if (!u.ok()) return u.error();
  return negative ? static_cast<uint32_t>(-static_cast<int64_t>(*u)) : static_cast<uint32_t>(*u);
}

}  // namespace rule::numbers
