// Stand-in for the logger in the C&C fuzz target: clang 14 with libstdc++
// 12 has no std::source_location, which the real logger needs. Only the
// calls the fuzzed sources make are here, and they write nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/runtime/error.h"

namespace logging {

struct Entry {
  Entry& Str(std::string_view, std::string_view) { return *this; }
  Entry& Int(std::string_view, int64_t) { return *this; }
  Entry& Err(const runtime::Error&) { return *this; }
  void Msg(std::string_view) {}
};
inline Entry Debug() { return {}; }
inline Entry Info() { return {}; }
inline Entry Warn() { return {}; }
inline Entry Error() { return {}; }

}  // namespace logging
