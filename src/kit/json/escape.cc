#include "kit/json/escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kit/text/hex.h"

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

#ifndef __SSE2__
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
#endif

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

namespace {

// Writes the escaped form of the byte (or UTF-8 sequence) at p[i], which
// is not plain; returns the new output end and advances i.
inline char* EscapeOne(char* d, std::string_view s, size_t& i, const std::array<bool, 128>& safe) {
  const char* hex = text::kLowerHexDigits;
  uint8_t c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    ++i;
    if (safe[c]) {
      *d++ = static_cast<char>(c);
      return d;
    }
    switch (c) {
      case '"':
        return Put(d, "\\\"", 2);
      case '\\':
        return Put(d, "\\\\", 2);
      case '\n':
        return Put(d, "\\n", 2);
      case '\r':
        return Put(d, "\\r", 2);
      case '\t':
        return Put(d, "\\t", 2);
      default:
        d = Put(d, "\\u00", 4);
        *d++ = hex[c >> 4];
        *d++ = hex[c & 0xF];
        return d;
    }
  }
  uint32_t cp = 0;
  size_t len = Utf8SequenceLength(s, i, cp);
  if (len == 0) {
    ++i;
    return Put(d, "\\ufffd", 6);
  }
  if (cp == 0x2028 || cp == 0x2029) {
    i += len;
    return Put(d, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
  }
  d = Put(d, s.data() + i, len);
  i += len;
  return d;
}

#ifdef __SSE2__
// Bit k set when byte k needs attention: below 0x20 or above 0x7f (both
// negative or small as signed bytes), a quote, a backslash, and with HTML
// escaping <, > and &.
inline unsigned Attention(__m128i x, bool html) {
  __m128i m = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                           _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  if (html) {
    m = _mm_or_si128(
        m, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

}  // namespace

char* QuoteInto(char* d, std::string_view s, bool escape_html) {
  const auto& safe = escape_html ? kHtmlSafe : kSafe;
  const char* p = s.data();
  const size_t n = s.size();
  *d++ = '"';
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes are copied before they are checked; the output has room
  // for that (kQuoteSlack) and an escape then overwrites what follows it.
  while (i < n) {
    __m128i x;
    size_t avail = n - i;
    unsigned m;
    if (avail >= 16) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      m = Attention(x, escape_html);
    } else {
      alignas(16) char tail[16];
      std::memset(tail, 'a', 16);
      std::memcpy(tail, p + i, avail);
      x = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      m = Attention(x, escape_html) & ((1u << avail) - 1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
    if (m == 0) {
      size_t step = avail < 16 ? avail : 16;
      d += step;
      i += step;
      continue;
    }
    unsigned tz = static_cast<unsigned>(__builtin_ctz(m));
    d += tz;
    i += tz;
    d = EscapeOne(d, s, i, safe);
  }
#else
  while (i < n) {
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
    d = EscapeOne(d, s, i, safe);
  }
#endif
  *d++ = '"';
  return d;
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  size_t old = out.size();
  size_t worst = s.size() * kMaxEscapedBytesPerByte + 2 + kQuoteSlack;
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

void AppendQuotedBytes(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  std::string run;
  size_t i = 0;
  while (i < s.size()) {
    // The longest stretch of valid UTF-8 goes through the common writer.
    size_t j = i;
    while (j < s.size()) {
      uint32_t cp = 0;
      if (static_cast<uint8_t>(s[j]) < 0x80) {
        ++j;
      } else if (size_t n = Utf8SequenceLength(s, j, cp); n > 0) {
        j += n;
      } else {
        break;
      }
    }
    if (j > i) {
      run.clear();
      AppendQuoted(run, s.substr(i, j - i), escape_html);
      out.append(run, 1, run.size() - 2);
      i = j;
    }
    if (i < s.size()) {
      uint8_t b = static_cast<uint8_t>(s[i]);
      out += "\\udc";
      out += text::kLowerHexDigits[b >> 4];
      out += text::kLowerHexDigits[b & 0xF];
      ++i;
    }
  }
  out += '"';
}

}  // namespace json
