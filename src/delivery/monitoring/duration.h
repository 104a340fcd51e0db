// Duration text as the idle-time file stores it: "1h2m3.5s", "750ms",
// "0s". The formatter and the parser are exact inverses for every value
// the formatter writes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace monitoring {

// Hours, minutes and seconds with leading zero units left out and the
// seconds given with as many decimals as needed; under one second the
// largest fitting smaller unit ("ms", "µs", "ns"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// One or more decimal numbers (a fraction allowed), each followed by one
// of "ns", "us", "µs", "ms", "s", "m", "h", with an optional leading sign;
// "0" alone is accepted. Anything else, surrounding white space and line
// ends included, is an error. Values beyond the 64-bit nanosecond range
// are an error too.
runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace monitoring
