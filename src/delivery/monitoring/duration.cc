#include "delivery/monitoring/duration.h"

#include <cstdint>
#include <utility>

#include "platform/utils/duration.h"

namespace monitoring {

namespace {

// Writes the fraction digits of v / 10^prec in front of `out` (which is
// built backwards), leaving out trailing zeros and the point when the
// fraction is zero; returns the integer part.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) out.push_back(digit);
    v /= 10;
  }
  if (print) out.push_back('.');
  return v;
}

void PrependInt(std::string& out, uint64_t v) {
  if (v == 0) {
    out.push_back('0');
    return;
  }
  while (v > 0) {
    out.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // the text backwards
  if (u < 1000000000ull) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000ull) {
      rev.push_back('n');
    } else if (u < 1000000ull) {
      prec = 3;
      rev.push_back('\xB5');  // "µ" backwards: 0xC2 0xB5
      rev.push_back('\xC2');
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = PrependFraction(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev.push_back('s');
    u = PrependFraction(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  return utils::ParseDuration(text, {.greek_mu = false});
}

}  // namespace monitoring
