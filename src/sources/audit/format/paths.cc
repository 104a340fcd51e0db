#include "sources/audit/format/paths.h"

#include "platform/utils/url.h"

namespace audit {

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

std::string DirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return utils::CleanPath(p.substr(0, slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return utils::CleanPath(b);
  if (b.empty()) return utils::CleanPath(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return utils::CleanPath(s);
}

}  // namespace audit
