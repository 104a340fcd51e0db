#include "sources/aggregator/json_path.h"

#include <vector>

#include "kit/json/escape.h"
#include "kit/json/reader.h"

namespace aggregator {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scanner over text already known to be valid JSON.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  void Space() {
    while (i < s.size() && IsSpace(s[i])) ++i;
  }
  // At an opening quote: moves past the closing quote.
  void SkipString() {
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        return;
      }
    }
  }
  // At the first byte of a value: moves past its last byte.
  void SkipValue() {
    char c = s[i];
    if (c == '"') {
      SkipString();
      return;
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i < s.size()) {
        char d = s[i];
        if (d == '"') {
          SkipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          --depth;
          if (depth == 0) {
            ++i;
            return;
          }
        }
        ++i;
      }
      return;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  }
};

bool KeyEquals(std::string_view raw_quoted, std::string_view want) {
  std::string_view inner = raw_quoted.substr(1, raw_quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == want;
  std::string decoded;
  if (json::Unmarshal(raw_quoted, &decoded)) return false;
  return decoded == want;
}

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// `"a":{"b":value}` for the remaining segments.
std::string Nested(const std::vector<std::string_view>& parts, size_t from, std::string_view value) {
  std::string out;
  for (size_t k = from; k < parts.size(); ++k) {
    json::AppendQuoted(out, parts[k]);
    out += ':';
    if (k + 1 < parts.size()) out += '{';
  }
  out += value;
  for (size_t k = from + 1; k < parts.size(); ++k) out += '}';
  return out;
}

// The value of the remaining segments alone: `{"b":value}` or value.
std::string NestedValue(const std::vector<std::string_view>& parts, size_t from, std::string_view value) {
  if (from >= parts.size()) return std::string(value);
  std::string out(1, '{');
  out += Nested(parts, from, value);
  out += '}';
  return out;
}

}  // namespace

runtime::Result<std::string> SetJSONPath(std::string_view document, std::string_view path, std::string_view value) {
  if (path.empty()) return runtime::Error::New("empty JSON path");
  if (auto err = json::Validate(document)) return err;
  if (auto err = json::Validate(value)) return runtime::Error::Wrap(err, "invalid value");
  const auto parts = Split(path);
  for (auto p : parts) {
    if (p.empty()) return runtime::Error::New("empty segment in JSON path " + std::string(path));
  }

  Scanner sc{document};
  sc.Space();
  if (sc.s[sc.i] != '{') return runtime::Error::New("JSON document is not an object");
  for (size_t depth = 0;; ++depth) {
    // sc is at the '{' of the object that should hold parts[depth].
    ++sc.i;
    bool empty = true;
    for (;;) {
      sc.Space();
      if (sc.s[sc.i] == '}') break;
      if (sc.s[sc.i] == ',') {
        ++sc.i;
        sc.Space();
      }
      empty = false;
      size_t key_start = sc.i;
      sc.SkipString();
      std::string_view raw_key = document.substr(key_start, sc.i - key_start);
      sc.Space();
      ++sc.i;  // ':'
      sc.Space();
      size_t value_start = sc.i;
      bool match = KeyEquals(raw_key, parts[depth]);
      if (match && depth + 1 < parts.size() && sc.s[sc.i] == '{') {
        break;  // descend into it
      }
      sc.SkipValue();
      if (match) {
        std::string out(document.substr(0, value_start));
        out += NestedValue(parts, depth + 1, value);
        out.append(document.substr(sc.i));
        return out;
      }
    }
    if (sc.s[sc.i] == '{') continue;  // matched an object on the way
    // Not found in this object: add it before the closing brace.
    std::string out(document.substr(0, sc.i));
    if (!empty) out += ',';
    out += Nested(parts, depth, value);
    out.append(document.substr(sc.i));
    return out;
  }
}

}  // namespace aggregator
