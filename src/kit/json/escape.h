// JSON string escaping shared by every JSON writer of the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// Worst-case growth of one input byte when escaped (\u00xx, \ufffd).
inline constexpr size_t kMaxEscapedBytesPerByte = 6;

// Appends `s` as a JSON string (with the surrounding quotes) to `out`:
// quote, backslash, \n \r \t and other control bytes (as \u00xx) escaped;
// U+2028 and U+2029 always escaped; each byte that does not start a valid
// UTF-8 sequence written as \ufffd; <, > and & escaped only when
// `escape_html` is set. Unescaped runs are copied in one piece.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = false);

inline std::string Quote(std::string_view s, bool escape_html = false) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html);
  return out;
}

// Like AppendQuoted, but a byte that does not start a valid UTF-8 sequence
// is written as the lone surrogate escape \\udc80 to \\udcff instead of
// \\ufffd, so texts that are bytes (file names) come back whole through
// UnmarshalBytes. Valid UTF-8 is written exactly as AppendQuoted does.
void AppendQuotedBytes(std::string& out, std::string_view s, bool escape_html = false);

// Extra room QuoteInto may scribble on past the text it writes.
inline constexpr size_t kQuoteSlack = 16;

// Writes the quoted form of `s` at `dst` and returns the end. `dst` must
// have room for kMaxEscapedBytesPerByte * s.size() + 2 + kQuoteSlack bytes.
char* QuoteInto(char* dst, std::string_view s, bool escape_html);

// Length of the valid UTF-8 sequence starting at s[i] (overlong forms,
// surrogates and code points above U+10FFFF are invalid), with its code
// point in `cp`; 0 when s[i] does not begin a valid sequence.
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t& cp);

}  // namespace json
