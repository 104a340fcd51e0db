// The JSON reader: a strict RFC 8259 grammar check with precise error
// texts ("invalid character 'x' looking for beginning of value", ...),
// and decoding of a JSON string into text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace json {

class Writer;

// Nesting deeper than this is refused ("exceeded max depth").
inline constexpr size_t kMaxNestingDepth = 10000;

// Checks that `data` is exactly one JSON value, optionally surrounded by
// white space. On failure returns an error wrapping ErrSyntax() and, when
// `offset` is given, stores the number of bytes read up to the fault.
runtime::Error Validate(std::string_view data, int64_t* offset = nullptr);

// Appends `data` without its insignificant white space; with `escape_html`,
// <, >, & and U+2028/U+2029 inside strings become \u escapes. Validates
// first; on a syntax error nothing is appended.
runtime::Error Compact(Writer& out, std::string_view data, bool escape_html);

// Decodes the JSON value `data` into `target`: a string becomes its
// unescaped text (invalid UTF-8 and lone surrogates become U+FFFD); null
// leaves `target` unchanged; any other kind leaves it unchanged and fails
// with ErrUnmarshalType(). A null `target` fails with ErrInvalidUnmarshal().
runtime::Error Unmarshal(std::string_view data, std::string* target, int64_t* offset = nullptr);

// One JSON value inside a text that Validate accepted, read without
// decoding it: its parts are views of the same text, so their place in the
// text is known (for edits in place) and nothing is copied.
class RawView {
 public:
  // Checks `data` as Validate does; the view holds its value without the
  // white space around it.
  static runtime::Result<RawView> Of(std::string_view data);

  RawView() = default;
  std::string_view text() const { return t_; }
  bool is_object() const { return first() == '{'; }
  bool is_array() const { return first() == '['; }
  bool is_string() const { return first() == '"'; }
  bool is_null() const { return first() == 'n'; }
  // "object", "array", "string", "number", "bool" or "null".
  const char* kind() const;

  // Walks an array's elements or an object's members in order. Start with
  // `pos` 0; each call fills the next element (member key, as written with
  // its quotes, and value) and returns false after the last one.
  bool NextElement(size_t& pos, RawView& element) const;
  bool NextMember(size_t& pos, RawView& key, RawView& value) const;

 private:
  friend runtime::Error Unmarshal(std::string_view, std::string*, int64_t*);
  explicit RawView(std::string_view t) : t_(t) {}
  char first() const { return t_.empty() ? '\0' : t_[0]; }
  // From `pos` at the first byte of a value: past its last byte.
  size_t SkipValue(size_t pos) const;
  size_t SkipString(size_t pos) const;
  size_t SkipSpace(size_t pos) const;

  std::string_view t_;
};

// Decodes `v` into `target` by the rules of Unmarshal above.
runtime::Error Unmarshal(const RawView& v, std::string* target);
// The same, except that a lone \\udc80 to \\udcff gives back the byte 0x80
// to 0xff: the reverse of AppendQuotedBytes, for texts that are bytes
// (file names).
runtime::Error UnmarshalBytes(const RawView& v, std::string* target);

}  // namespace json
