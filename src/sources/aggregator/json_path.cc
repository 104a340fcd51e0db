#include "sources/aggregator/json_path.h"

#include <vector>

#include "kit/json/escape.h"
#include "kit/json/reader.h"
#include "kit/text/split.h"

namespace aggregator {
namespace {

bool KeyEquals(const json::RawView& key, std::string_view want) {
  std::string_view inner = key.text().substr(1, key.text().size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == want;
  std::string decoded;
  if (json::Unmarshal(key, &decoded)) return false;
  return decoded == want;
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
  auto doc = json::RawView::Of(document);
  if (!doc.ok()) return doc.error();
  if (auto err = json::Validate(value)) return runtime::Error::Wrap(err, "invalid value");
  const auto parts = text::Split(path, '.');
  for (auto p : parts) {
    if (p.empty()) return runtime::Error::New("empty segment in JSON path " + std::string(path));
  }
  if (!doc->is_object()) return runtime::Error::New("JSON document is not an object");

  // Where a view starts or ends in the document.
  auto offset = [&](const char* p) { return static_cast<size_t>(p - document.data()); };
  json::RawView object = *doc;  // the object that should hold parts[depth]
  for (size_t depth = 0;; ++depth) {
    size_t pos = 0;
    json::RawView key, member;
    bool empty = true, descend = false;
    while (object.NextMember(pos, key, member)) {
      empty = false;
      if (!KeyEquals(key, parts[depth])) continue;
      if (depth + 1 < parts.size() && member.is_object()) {
        descend = true;
        break;
      }
      std::string out(document.substr(0, offset(member.text().data())));
      out += NestedValue(parts, depth + 1, value);
      out.append(document.substr(offset(member.text().data() + member.text().size())));
      return out;
    }
    if (descend) {
      object = member;
      continue;
    }
    // Not found in this object: add it before the closing brace.
    const size_t close = offset(object.text().data() + object.text().size() - 1);
    std::string out(document.substr(0, close));
    if (!empty) out += ',';
    out += Nested(parts, depth, value);
    out.append(document.substr(close));
    return out;
  }
}

}  // namespace aggregator
