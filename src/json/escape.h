// JSON string escaping shared by every JSON writer of the agent.
#pragma once

#include <string>
#include <string_view>

namespace json {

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

}  // namespace json
