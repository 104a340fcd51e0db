// Lexical slash-separated path helpers (no file system access); cleaning
// itself is utils::CleanPath.
#pragma once

#include <string>
#include <string_view>

namespace audit {

// The last element, trailing slashes ignored ("" gives ".", "/" gives "/").
std::string BasePath(std::string_view p);
// Everything before the last element, cleaned ("." when there is no slash).
std::string DirPath(std::string_view p);
// The elements joined with "/" and cleaned; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace audit
