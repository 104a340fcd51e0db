// URL joining for server endpoints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Slash-separated path cleaning: repeated "/" collapsed, "." and ".."
// resolved lexically, no trailing "/"; "" becomes ".".
std::string CleanPath(std::string_view path);

// base (all trailing "/" removed) + "/" + the segments joined with "/",
// cleaned, with leading "/" removed. With no (or only empty) segments:
// base + "/".
std::string JoinURL(std::string_view base, const std::vector<std::string>& segments);
template <typename... S>
std::string JoinURL(std::string_view base, const S&... segments) {
  return JoinURL(base, std::vector<std::string>{std::string(segments)...});
}

}  // namespace utils
