// The JSON encoding call used for all agent JSON output (events, intake
// bodies, spool files, forwarded log attributes): HTML escaping off, no
// trailing newline, nothing produced on error.
#pragma once

#include <string>

#include "kit/json/encode.h"

namespace utils {

template <typename T>
runtime::Result<std::string> JSONMarshal(const T& v) {
  return json::Marshal(v);
}

}  // namespace utils
