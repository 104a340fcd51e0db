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

}  // namespace json
