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

namespace {

// Most output one step of the loop below writes: a block of 16 bytes, each
// escaped into at most 6 (a UTF-8 sequence that starts in the block and
// ends past it is copied as its own 4 bytes at most).
constexpr size_t kStepMax = 16 * 6 + 16;

// What a byte needs: 0 copied, 1 a backslash before it, 2 the general
// escape (controls, bytes above 0x7f, and with HTML escaping <, > and &).
constexpr std::array<uint8_t, 256> MakeAction(bool html) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c < 0x20 || c >= 0x80) ? 2 : 0;
  t['"'] = 1;
  t['\\'] = 1;
  if (html) {
    t['<'] = 2;
    t['>'] = 2;
    t['&'] = 2;
  }
  return t;
}
constexpr auto kAction = MakeAction(false);
constexpr auto kHtmlAction = MakeAction(true);

// Writes the escaped form of s[i..] at d, without quotes. Bounded: stops
// before a step could pass `limit` (the caller then makes room and calls
// again with the same i). Decisions look at the whole of s, so stopping
// never splits a UTF-8 sequence.
template <bool kBounded>
char* EscapeRun(char* d, const char* limit, std::string_view s, size_t& pos, bool escape_html) {
  const auto& safe = escape_html ? kHtmlSafe : kSafe;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = pos;
#ifdef __SSE2__
  const auto& action = escape_html ? kHtmlAction : kAction;
  // Output bytes just written that are the input bytes before i, unchanged.
  size_t verbatim = 0;
  // Sixteen bytes are copied before they are checked; the output has room
  // for that (kQuoteSlack) and what follows is then written over them.
  while (i < n) {
    if constexpr (kBounded) {
      if (static_cast<size_t>(limit - d) < kStepMax) break;
    }
    size_t block_end = n;
    if (n - i >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const unsigned m = Attention(x, escape_html);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
      if (m == 0) {
        d += 16;
        i += 16;
        verbatim += 16;
        continue;
      }
      // The plain bytes before the first special one are in place; the
      // rest of the block goes byte by byte: where escapes are dense (JSON
      // text quoted into JSON) that beats checking 16 bytes again after
      // each one.
      block_end = i + 16;
      const unsigned tz = static_cast<unsigned>(__builtin_ctz(m));
      d += tz;
      i += tz;
      verbatim = 0;
    } else if (const size_t back = 16 - (n - i); verbatim >= back) {
      // The last bytes of a longer text after plain ones: the final 16
      // bytes of the text are checked at once, and written back over the
      // copies of the plain bytes they overlap.
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      if ((Attention(x, escape_html) >> back) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d - back), x);
        d += n - i;
        i = n;
        break;
      }
    }
    // A block with special bytes, or the last bytes of the text (fewer
    // than 16, mostly short field texts): byte by byte.
    while (i < block_end) {
      const uint8_t c = static_cast<uint8_t>(p[i]);
      const uint8_t a = action[c];
      if (a > 1) {
        d = EscapeOne(d, s, i, safe);
        continue;
      }
      // Without a branch on which: a quote or backslash keeps the backslash
      // written before it, a plain byte overwrites it.
      *d = '\\';
      d += a;
      *d++ = static_cast<char>(c);
      ++i;
    }
  }
#else
  while (i < n) {
    if (!escape_html) {
      while (i + 8 <= n) {
        if constexpr (kBounded) {
          if (static_cast<size_t>(limit - d) < kStepMax) break;
        }
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        if (!PlainWord(x)) break;
        std::memcpy(d, p + i, 8);
        d += 8;
        i += 8;
      }
      if (i >= n) break;
    }
    if constexpr (kBounded) {
      if (static_cast<size_t>(limit - d) < kStepMax) break;
    }
    d = EscapeOne(d, s, i, safe);
  }
#endif
  pos = i;
  return d;
}

}  // namespace

char* QuoteInto(char* d, std::string_view s, bool escape_html) {
  *d++ = '"';
  size_t i = 0;
  d = EscapeRun<false>(d, nullptr, s, i, escape_html);
  *d++ = '"';
  return d;
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  // Written in pieces through a buffer on the stack: sizing the string for
  // the worst case would fill six times the text with zeros first (and
  // outgrow what a caller reserved), though most texts grow by little.
  char buf[4096];
  buf[0] = '"';
  char* d = buf + 1;
  size_t i = 0;
  for (;;) {
    d = EscapeRun<true>(d, buf + sizeof buf, s, i, escape_html);
    if (i >= s.size()) break;
    out.append(buf, static_cast<size_t>(d - buf));
    d = buf;
  }
  *d++ = '"';
  out.append(buf, static_cast<size_t>(d - buf));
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
