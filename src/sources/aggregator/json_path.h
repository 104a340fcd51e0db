// Setting a value at a dotted path inside a JSON text, in place: the rest
// of the text is kept byte for byte, keys keep their order, an existing
// value is replaced, and missing objects on the way are created (added at
// the end of their parent object).
#pragma once

#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace aggregator {

// `value` is the JSON text of the new value (for a text, its quoted form).
// The document must be a JSON object. A value on the way that is not an
// object is replaced by one.
runtime::Result<std::string> SetJSONPath(std::string_view document, std::string_view path, std::string_view value);

}  // namespace aggregator
