#include "kit/json/reader.h"

#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kit/json/errors.h"
#include "kit/json/escape.h"
#include "kit/json/writer.h"
#include "kit/text/hex.h"

namespace json {

namespace {

inline bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The index of the first byte at or after `i` that is a quote, a
// backslash, a control byte or above 0x7f: the bytes before it are plain
// string content, read sixteen at a time where SSE2 is there.
inline size_t SkipPlain(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
#ifdef __SSE2__
  while (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bytes above 0x7f are negative as signed bytes, so below 0x20 too.
    __m128i m =
        _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (bits != 0) return i + static_cast<size_t>(__builtin_ctz(bits));
    i += 16;
  }
#endif
  while (i < n) {
    uint8_t c = static_cast<uint8_t>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

// The offending byte as shown in a syntax error: in single quotes, with
// the byte read as the code point of the same number and escaped when it
// is not printable.
std::string QuoteChar(uint8_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const char* hex = text::kLowerHexDigits;
  std::string s = "'";
  if (c < 0x80) {
    switch (c) {
      case '\a':
        s += "\\a";
        break;
      case '\b':
        s += "\\b";
        break;
      case '\f':
        s += "\\f";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\v':
        s += "\\v";
        break;
      case '\\':
        s += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          s += "\\x";
          s += hex[c >> 4];
          s += hex[c & 0xF];
        } else {
          s += static_cast<char>(c);
        }
    }
  } else if (c < 0xA1 || c == 0xAD) {
    // C1 controls, no-break space and soft hyphen are not printable.
    s += "\\u00";
    s += hex[c >> 4];
    s += hex[c & 0xF];
  } else {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  s += "'";
  return s;
}

enum class St : uint8_t {
  kBeginValueOrEmpty,
  kBeginValue,
  kBeginStringOrEmpty,
  kBeginString,
  kEndValue,
  kEndTop,
  kInString,
  kInStringEsc,
  kInStringEscU,
  kInStringEscU1,
  kInStringEscU12,
  kInStringEscU123,
  kNeg,
  k1,
  k0,
  kDot,
  kDot0,
  kE,
  kESign,
  kE0,
  kT,
  kTr,
  kTru,
  kF,
  kFa,
  kFal,
  kFals,
  kN,
  kNu,
  kNul,
  kError,
};

enum class Ps : uint8_t { kObjectKey, kObjectValue, kArrayValue };

// A byte-at-a-time state machine for the JSON grammar.
class Scanner {
 public:
  // Feeds one byte; false once an error is recorded.
  bool Step(uint8_t c) {
    ++bytes_;
    return Run(c);
  }
  // Called at the end of the input.
  bool Eof() {
    if (!err_.empty()) return false;
    if (end_top_) return true;
    // A space ends a number at the top level; anything else still open
    // (a literal, a string, a container) means the input ended early.
    Run(' ');
    if (end_top_ && err_.empty()) return true;
    err_ = "unexpected end of JSON input";
    return false;
  }
  const std::string& error() const { return err_; }
  int64_t bytes() const { return bytes_; }
  // Inside a string literal, where plain bytes change nothing.
  bool in_string() const { return st_ == St::kInString; }
  // Counts `n` plain string bytes as read.
  void SkipStringBytes(size_t n) { bytes_ += static_cast<int64_t>(n); }

 private:
  bool Fail(uint8_t c, const char* context) {
    st_ = St::kError;
    err_ = "invalid character " + QuoteChar(c) + " " + context;
    return false;
  }
  bool Push(uint8_t c, Ps p) {
    stack_.push_back(p);
    if (stack_.size() <= kMaxNestingDepth) return true;
    return Fail(c, "exceeded max depth");
  }
  bool Literal(uint8_t c, uint8_t want, St next, const char* context) {
    if (c == want) {
      st_ = next;
      return true;
    }
    return Fail(c, context);
  }

  bool BeginValue(uint8_t c) {
    if (IsSpace(c)) return true;
    switch (c) {
      case '{':
        st_ = St::kBeginStringOrEmpty;
        return Push(c, Ps::kObjectKey);
      case '[':
        st_ = St::kBeginValueOrEmpty;
        return Push(c, Ps::kArrayValue);
      case '"':
        st_ = St::kInString;
        return true;
      case '-':
        st_ = St::kNeg;
        return true;
      case '0':
        st_ = St::k0;
        return true;
      case 't':
        st_ = St::kT;
        return true;
      case 'f':
        st_ = St::kF;
        return true;
      case 'n':
        st_ = St::kN;
        return true;
    }
    if (c >= '1' && c <= '9') {
      st_ = St::k1;
      return true;
    }
    return Fail(c, "looking for beginning of value");
  }

  bool EndValue(uint8_t c) {
    if (stack_.empty()) {
      st_ = St::kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      st_ = St::kEndValue;
      return true;
    }
    switch (stack_.back()) {
      case Ps::kObjectKey:
        if (c == ':') {
          stack_.back() = Ps::kObjectValue;
          st_ = St::kBeginValue;
          return true;
        }
        return Fail(c, "after object key");
      case Ps::kObjectValue:
        if (c == ',') {
          stack_.back() = Ps::kObjectKey;
          st_ = St::kBeginString;
          return true;
        }
        if (c == '}') {
          Pop();
          return true;
        }
        return Fail(c, "after object key:value pair");
      case Ps::kArrayValue:
        if (c == ',') {
          st_ = St::kBeginValue;
          return true;
        }
        if (c == ']') {
          Pop();
          return true;
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) end_top_ = true;
    st_ = St::kEndValue;
  }

  bool EndTop(uint8_t c) {
    if (!IsSpace(c)) return Fail(c, "after top-level value");
    return true;
  }

  bool Run(uint8_t c) {
    switch (st_) {
      case St::kBeginValueOrEmpty:
        if (IsSpace(c)) return true;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case St::kBeginValue:
        return BeginValue(c);
      case St::kBeginStringOrEmpty:
        if (IsSpace(c)) return true;
        if (c == '}') {
          stack_.back() = Ps::kObjectValue;
          return EndValue(c);
        }
        [[fallthrough]];
      case St::kBeginString:
        if (IsSpace(c)) return true;
        if (c == '"') {
          st_ = St::kInString;
          return true;
        }
        return Fail(c, "looking for beginning of object key string");
      case St::kEndValue:
        return EndValue(c);
      case St::kEndTop:
        return EndTop(c);
      case St::kInString:
        if (c == '"') {
          st_ = St::kEndValue;
          return true;
        }
        if (c == '\\') {
          st_ = St::kInStringEsc;
          return true;
        }
        if (c < 0x20) return Fail(c, "in string literal");
        return true;
      case St::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            st_ = St::kInString;
            return true;
          case 'u':
            st_ = St::kInStringEscU;
            return true;
        }
        return Fail(c, "in string escape code");
      case St::kInStringEscU:
      case St::kInStringEscU1:
      case St::kInStringEscU12:
      case St::kInStringEscU123:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        st_ = st_ == St::kInStringEscU123 ? St::kInString : static_cast<St>(static_cast<int>(st_) + 1);
        return true;
      case St::kNeg:
        if (c == '0') {
          st_ = St::k0;
          return true;
        }
        if (c >= '1' && c <= '9') {
          st_ = St::k1;
          return true;
        }
        return Fail(c, "in numeric literal");
      case St::k1:
        if (c >= '0' && c <= '9') return true;
        [[fallthrough]];
      case St::k0:
        if (c == '.') {
          st_ = St::kDot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          st_ = St::kE;
          return true;
        }
        return EndValue(c);
      case St::kDot:
        if (c >= '0' && c <= '9') {
          st_ = St::kDot0;
          return true;
        }
        return Fail(c, "after decimal point in numeric literal");
      case St::kDot0:
        if (c >= '0' && c <= '9') return true;
        if (c == 'e' || c == 'E') {
          st_ = St::kE;
          return true;
        }
        return EndValue(c);
      case St::kE:
        if (c == '+' || c == '-') {
          st_ = St::kESign;
          return true;
        }
        [[fallthrough]];
      case St::kESign:
        if (c >= '0' && c <= '9') {
          st_ = St::kE0;
          return true;
        }
        return Fail(c, "in exponent of numeric literal");
      case St::kE0:
        if (c >= '0' && c <= '9') return true;
        return EndValue(c);
      case St::kT:
        return Literal(c, 'r', St::kTr, "in literal true (expecting 'r')");
      case St::kTr:
        return Literal(c, 'u', St::kTru, "in literal true (expecting 'u')");
      case St::kTru:
        return Literal(c, 'e', St::kEndValue, "in literal true (expecting 'e')");
      case St::kF:
        return Literal(c, 'a', St::kFa, "in literal false (expecting 'a')");
      case St::kFa:
        return Literal(c, 'l', St::kFal, "in literal false (expecting 'l')");
      case St::kFal:
        return Literal(c, 's', St::kFals, "in literal false (expecting 's')");
      case St::kFals:
        return Literal(c, 'e', St::kEndValue, "in literal false (expecting 'e')");
      case St::kN:
        return Literal(c, 'u', St::kNu, "in literal null (expecting 'u')");
      case St::kNu:
        return Literal(c, 'l', St::kNul, "in literal null (expecting 'l')");
      case St::kNul:
        return Literal(c, 'l', St::kEndValue, "in literal null (expecting 'l')");
      case St::kError:
        return false;
    }
    return false;
  }

  St st_ = St::kBeginValue;
  std::vector<Ps> stack_;
  bool end_top_ = false;
  std::string err_;
  int64_t bytes_ = 0;
};

// A literal ended by the byte that follows it ends the top-level value
// too when nothing encloses it: EndValue handles that when it sees the
// next byte or the end of the input.

// The four hex digits at s[i..i+4) as a code unit; -1 when malformed.
int32_t GetU4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    uint8_t c = static_cast<uint8_t>(s[k]);
    if (!IsHex(c)) return -1;
    v = v * 16 + text::HexDigitValue(static_cast<char>(c));
  }
  return v;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Unescapes the body of a string literal that the scanner accepted. With
// `keep_bytes`, a lone \\udc80 to \\udcff is the byte 0x80 to 0xff (the
// form AppendQuotedBytes gives to bytes that are not UTF-8).
std::string Unquote(std::string_view body, bool keep_bytes = false) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    if (size_t j = SkipPlain(body, i); j > i) {
      out.append(body.data() + i, j - i);
      i = j;
      continue;
    }
    uint8_t c = static_cast<uint8_t>(body[i]);
    if (c == '\\') {
      uint8_t e = static_cast<uint8_t>(body[i + 1]);
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(e);
          i += 2;
          continue;
        case 'b':
          out += '\b';
          i += 2;
          continue;
        case 'f':
          out += '\f';
          i += 2;
          continue;
        case 'n':
          out += '\n';
          i += 2;
          continue;
        case 'r':
          out += '\r';
          i += 2;
          continue;
        case 't':
          out += '\t';
          i += 2;
          continue;
        default:
          break;  // 'u'
      }
      uint32_t r = static_cast<uint32_t>(GetU4(body, i + 2));
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        // A high surrogate followed by an escaped low one makes one code
        // point; anything else is a lone surrogate.
        int32_t r2 = -1;
        if (r < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
          r2 = GetU4(body, i + 2);
        }
        if (r2 >= 0xDC00 && r2 < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00);
          i += 6;
        } else if (keep_bytes && r >= 0xDC80 && r <= 0xDCFF) {
          out += static_cast<char>(r - 0xDC00);
          continue;
        } else {
          r = kReplacement;
        }
      }
      AppendRune(out, r);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = Utf8SequenceLength(body, i, cp);
    if (len == 0) {
      AppendRune(out, kReplacement);
      ++i;
    } else {
      out.append(body.data() + i, len);
      i += len;
    }
  }
  return out;
}

runtime::Error SyntaxError(const Scanner& s, int64_t* offset) {
  if (offset != nullptr) *offset = s.bytes();
  return runtime::Error::WrapText(ErrSyntax(), s.error());
}

}  // namespace

runtime::Error Validate(std::string_view data, int64_t* offset) {
  Scanner s;
  for (size_t i = 0; i < data.size(); ++i) {
    if (s.in_string()) {
      const size_t j = SkipPlain(data, i);
      s.SkipStringBytes(j - i);
      i = j;
      if (i == data.size()) break;
    }
    if (!s.Step(static_cast<uint8_t>(data[i]))) return SyntaxError(s, offset);
  }
  if (!s.Eof()) return SyntaxError(s, offset);
  return {};
}

runtime::Error Compact(Writer& out, std::string_view data, bool escape_html) {
  if (auto err = Validate(data); err) return err;
  bool in_string = false;
  bool escaped = false;
  char* d = out.Reserve(data.size() * 6);  // an escaped byte grows to six
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(data[i]);
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
        const char* hex = text::kLowerHexDigits;
        std::memcpy(d, "\\u00", 4);
        d[4] = hex[c >> 4];
        d[5] = hex[c & 0xF];
        d += 6;
        continue;
      } else if (escape_html && c == 0xE2 && i + 2 < data.size() && static_cast<uint8_t>(data[i + 1]) == 0x80 &&
                 (static_cast<uint8_t>(data[i + 2]) & 0xFE) == 0xA8) {
        std::memcpy(d, static_cast<uint8_t>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        d += 6;
        i += 2;
        continue;
      }
      *d++ = static_cast<char>(c);
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    *d++ = static_cast<char>(c);
  }
  out.Commit(d);
  return {};
}

runtime::Error Unmarshal(std::string_view data, std::string* target, int64_t* offset) {
  if (auto err = Validate(data, offset); err) return err;
  if (target == nullptr) {
    return runtime::Error::WrapText(ErrInvalidUnmarshal(), "json: Unmarshal(nil *string)");
  }
  size_t i = 0;
  while (IsSpace(static_cast<uint8_t>(data[i]))) ++i;
  size_t end = data.size();
  while (IsSpace(static_cast<uint8_t>(data[end - 1]))) --end;
  auto err = Unmarshal(RawView(data.substr(i, end - i)), target);
  if (err && offset != nullptr) *offset = static_cast<int64_t>(i + 1);
  return err;
}

runtime::Result<RawView> RawView::Of(std::string_view data) {
  if (auto err = Validate(data); err) return err;
  size_t i = 0;
  while (IsSpace(static_cast<uint8_t>(data[i]))) ++i;
  size_t end = data.size();
  while (IsSpace(static_cast<uint8_t>(data[end - 1]))) --end;
  return RawView(data.substr(i, end - i));
}

const char* RawView::kind() const {
  switch (first()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

size_t RawView::SkipSpace(size_t pos) const {
  while (pos < t_.size() && IsSpace(static_cast<uint8_t>(t_[pos]))) ++pos;
  return pos;
}

size_t RawView::SkipString(size_t pos) const {
  ++pos;  // the opening quote
  while (pos < t_.size()) {
    pos = SkipPlain(t_, pos);
    if (pos >= t_.size()) break;
    char c = t_[pos++];
    if (c == '\\') {
      ++pos;  // the escaped byte cannot end the string
    } else if (c == '"') {
      break;
    }
  }
  return pos;
}

size_t RawView::SkipValue(size_t pos) const {
  char c = t_[pos];
  if (c == '"') return SkipString(pos);
  if (c == '{' || c == '[') {
    // The text is valid, so brackets balance outside strings.
    size_t depth = 0;
    while (pos < t_.size()) {
      char d = t_[pos];
      if (d == '"') {
        pos = SkipString(pos);
        continue;
      }
      ++pos;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) break;
      }
    }
    return pos;
  }
  while (pos < t_.size() && t_[pos] != ',' && t_[pos] != '}' && t_[pos] != ']' &&
         !IsSpace(static_cast<uint8_t>(t_[pos]))) {
    ++pos;
  }
  return pos;
}

bool RawView::NextElement(size_t& pos, RawView& element) const {
  if (!is_array()) return false;
  pos = SkipSpace(pos == 0 ? 1 : pos);
  if (pos < t_.size() && t_[pos] == ',') pos = SkipSpace(pos + 1);
  if (pos >= t_.size() || t_[pos] == ']') return false;
  size_t end = SkipValue(pos);
  element = RawView(t_.substr(pos, end - pos));
  pos = end;
  return true;
}

bool RawView::NextMember(size_t& pos, RawView& key, RawView& value) const {
  if (!is_object()) return false;
  pos = SkipSpace(pos == 0 ? 1 : pos);
  if (pos < t_.size() && t_[pos] == ',') pos = SkipSpace(pos + 1);
  if (pos >= t_.size() || t_[pos] == '}') return false;
  size_t key_end = SkipString(pos);
  key = RawView(t_.substr(pos, key_end - pos));
  pos = SkipSpace(SkipSpace(key_end) + 1);  // past the colon
  size_t end = SkipValue(pos);
  value = RawView(t_.substr(pos, end - pos));
  pos = end;
  return true;
}

runtime::Error Unmarshal(const RawView& v, std::string* target) {
  if (target == nullptr) {
    return runtime::Error::WrapText(ErrInvalidUnmarshal(), "json: Unmarshal(nil *string)");
  }
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return runtime::Error::WrapText(ErrUnmarshalType(),
                                    std::string("json: cannot unmarshal ") + v.kind() + " into value of type string");
  }
  std::string_view t = v.text();
  *target = Unquote(t.substr(1, t.size() - 2));
  return {};
}

runtime::Error UnmarshalBytes(const RawView& v, std::string* target) {
  if (target == nullptr) {
    return runtime::Error::WrapText(ErrInvalidUnmarshal(), "json: Unmarshal(nil *string)");
  }
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return runtime::Error::WrapText(ErrUnmarshalType(),
                                    std::string("json: cannot unmarshal ") + v.kind() + " into value of type string");
  }
  std::string_view t = v.text();
  *target = Unquote(t.substr(1, t.size() - 2), true);
  return {};
}

}  // namespace json
