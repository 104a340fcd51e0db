#include "collectors/monitoring/duration.h"

#include <cstdint>
#include <utility>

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

std::string Quote(std::string_view s) {
  std::string q = "\"";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          q += "\\x";
          q.push_back(kHex[c >> 4]);
          q.push_back(kHex[c & 15]);
        } else {
          q.push_back(static_cast<char>(c));
        }
    }
  }
  q += "\"";
  return q;
}

runtime::Error Invalid(std::string_view orig) {
  return runtime::Error::New("time: invalid duration " + Quote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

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
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > (kMaxMagnitude - 1) / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Invalid(orig);
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return runtime::Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view name = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    for (const auto& u : kUnits) {
      if (u.name == name) unit = u.ns;
    }
    if (unit == 0) {
      return runtime::Error::New("time: unknown unit " + Quote(name) + " in duration " + Quote(orig));
    }
    if (v > kMaxMagnitude / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Invalid(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return Invalid(orig);
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace monitoring
