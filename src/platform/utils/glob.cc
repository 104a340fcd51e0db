#include "platform/utils/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace utils {

const runtime::Error& ErrBadPattern() {
  static const runtime::Error e = runtime::Error::New("syntax error in pattern");
  return e;
}

namespace {

struct Range {
  uint32_t lo, hi;
};

struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind;
  char ch = 0;  // kLiteral: one byte of the pattern
  bool negated = false;
  std::vector<Range> ranges;
};

// Decodes one UTF-8 sequence at s[i]; an invalid byte counts as itself.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n <= 1 || i + n > s.size()) {
    *len = 1;
    return b;
  }
  uint32_t r = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      *len = 1;
      return b;
    }
    r = (r << 6) | (c & 0x3F);
  }
  *len = static_cast<size_t>(n);
  return r;
}

// One possibly escaped class character; '-' and ']' must be escaped here.
bool ClassChar(std::string_view p, size_t& i, uint32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  size_t n = 0;
  out = DecodeRune(p, i, &n);
  i += n;
  return i < p.size();  // a class must still be closed after it
}

bool Compile(std::string_view p, std::vector<Token>& out) {
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      if (out.empty() || out.back().kind != Token::kStar) out.push_back({Token::kStar});
      ++i;
    } else if (c == '?') {
      out.push_back({Token::kAny});
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      out.push_back({Token::kLiteral, p[i + 1]});
      i += 2;
    } else if (c == '[') {
      Token t{Token::kClass};
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        Range r{};
        if (!ClassChar(p, i, r.lo)) return false;
        r.hi = r.lo;
        if (p[i] == '-') {
          ++i;
          if (!ClassChar(p, i, r.hi)) return false;
        }
        t.ranges.push_back(r);
      }
      out.push_back(std::move(t));
    } else {
      out.push_back({Token::kLiteral, c});
      ++i;
    }
  }
  return true;
}

}  // namespace

runtime::Result<bool> GlobMatch(std::string_view pattern, std::string_view path) {
  std::vector<Token> toks;
  if (!Compile(pattern, toks)) return ErrBadPattern();
  // reach[j]: the tokens seen so far can consume exactly path[0, j).
  const size_t n = path.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Token& t : toks) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t j = 0; j <= n; ++j) {
      if (!reach[j]) continue;
      switch (t.kind) {
        case Token::kStar: {
          next[j] = 1;
          for (size_t k = j; k < n && path[k] != '/'; ++k) next[k + 1] = 1;
          break;
        }
        case Token::kLiteral:
          if (j < n && path[j] == t.ch) next[j + 1] = 1;
          break;
        case Token::kAny:
          if (j < n && path[j] != '/') {
            size_t len = 0;
            DecodeRune(path, j, &len);
            next[j + len] = 1;
          }
          break;
        case Token::kClass:
          if (j < n) {
            size_t len = 0;
            uint32_t r = DecodeRune(path, j, &len);
            bool in = false;
            for (const Range& rg : t.ranges) in = in || (rg.lo <= r && r <= rg.hi);
            if (in != t.negated) next[j + len] = 1;
          }
          break;
      }
    }
    reach.swap(next);
    for (char v : reach) any = any || v;
    if (!any) return false;
  }
  return reach[n] != 0;
}

namespace {

bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The names in `dir` that match `pattern`, sorted, joined to `dir`.
void GlobIn(const std::string& dir, const std::string& pattern, std::vector<std::string>& out) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = GlobMatch(pattern, n);
    if (m.ok() && *m) out.push_back(JoinPath(dir, n));
  }
}

}  // namespace

runtime::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  // The whole pattern is checked first, so a fault after a part that
  // matches nothing is still reported.
  if (auto m = GlobMatch(pattern, ""); !m.ok()) return m.error();
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    struct stat st;
    if (::lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  // The directory part without its trailing slash ("/" stays itself).
  std::string dir = slash == std::string::npos ? std::string(".") : pattern.substr(0, slash == 0 ? 1 : slash);
  std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (!HasMeta(dir)) {
    GlobIn(dir, file, out);
    return out;
  }
  auto dirs = Glob(dir);
  if (!dirs.ok()) return dirs.error();
  for (const auto& d : *dirs) GlobIn(d, file, out);
  return out;
}

}  // namespace utils
