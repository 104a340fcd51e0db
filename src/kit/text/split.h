// Splitting a text at a one-character separator. Header-only.
#pragma once

#include <string_view>
#include <vector>

namespace text {

// The pieces between the separators, empty ones kept: "a..b" gives "a", "",
// "b"; a text without the separator (the empty text included) gives itself.
// The pieces view `s`.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace text
