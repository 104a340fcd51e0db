#include "json/escape.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace json {

namespace {

// For each ASCII byte: true when it can be copied as is.
constexpr std::array<bool, 128> MakeSafe(bool html) {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  if (html) {
    t['<'] = false;
    t['>'] = false;
    t['&'] = false;
  }
  return t;
}
constexpr auto kSafe = MakeSafe(false);
constexpr auto kHtmlSafe = MakeSafe(true);

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// True when none of the 8 bytes of `x` needs attention without HTML
// escaping: no byte below 0x20, no quote, no backslash, nothing above 0x7f.
inline bool PlainWord(uint64_t x) {
  uint64_t below = (x - kOnes * 0x20) & ~x;
  uint64_t q = x ^ (kOnes * '"');
  uint64_t quote = (q - kOnes) & ~q;
  uint64_t b = x ^ (kOnes * '\\');
  uint64_t bslash = (b - kOnes) & ~b;
  return ((below | quote | bslash | x) & kHighs) == 0;
}

inline char* Put(char* d, const char* s, size_t n) {
  std::memcpy(d, s, n);
  return d + n;
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c0 = b(i);
  size_t n = s.size() - i;
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) {
    if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
    cp = (c0 & 0x1Fu) << 6 | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c0 < 0xF0) {
    if (n < 3) return 0;
    uint8_t c1 = b(i + 1), c2 = b(i + 2);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    if (c0 == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c0 == 0xED && c1 >= 0xA0) return 0;  // surrogate
    cp = (c0 & 0x0Fu) << 12 | (c1 & 0x3Fu) << 6 | (c2 & 0x3Fu);
    return 3;
  }
  if (c0 < 0xF5) {
    if (n < 4) return 0;
    uint8_t c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    if (c0 == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c0 == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    cp = (c0 & 0x07u) << 18 | (c1 & 0x3Fu) << 12 | (c2 & 0x3Fu) << 6 | (c3 & 0x3Fu);
    return 4;
  }
  return 0;
}

char* QuoteInto(char* d, std::string_view s, bool escape_html) {
  static const char* hex = "0123456789abcdef";
  const auto& safe = escape_html ? kHtmlSafe : kSafe;
  const char* p = s.data();
  const size_t n = s.size();
  *d++ = '"';
  size_t i = 0;
  while (i < n) {
    // Most text is plain ASCII: move it eight bytes at a time.
    if (!escape_html) {
      while (i + 8 <= n) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        if (!PlainWord(x)) break;
        std::memcpy(d, p + i, 8);
        d += 8;
        i += 8;
      }
      if (i >= n) break;
    }
    uint8_t c = static_cast<uint8_t>(p[i]);
    if (c < 0x80) {
      if (safe[c]) {
        *d++ = static_cast<char>(c);
        ++i;
        continue;
      }
      switch (c) {
        case '"': d = Put(d, "\\\"", 2); break;
        case '\\': d = Put(d, "\\\\", 2); break;
        case '\n': d = Put(d, "\\n", 2); break;
        case '\r': d = Put(d, "\\r", 2); break;
        case '\t': d = Put(d, "\\t", 2); break;
        default:
          d = Put(d, "\\u00", 4);
          *d++ = hex[c >> 4];
          *d++ = hex[c & 0xF];
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = Utf8SequenceLength(s, i, cp);
    if (len == 0) {
      d = Put(d, "\\ufffd", 6);
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      d = Put(d, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += len;
    } else {
      d = Put(d, p + i, len);
      i += len;
    }
  }
  *d++ = '"';
  return d;
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  size_t old = out.size();
  size_t worst = s.size() * kMaxEscapedBytesPerByte + 2;
  if (worst <= 512) {
    char tmp[512];
    char* end = QuoteInto(tmp, s, escape_html);
    out.append(tmp, static_cast<size_t>(end - tmp));
    return;
  }
  out.resize(old + worst);
  char* end = QuoteInto(out.data() + old, s, escape_html);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace json
