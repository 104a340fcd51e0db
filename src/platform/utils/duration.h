// Go-style duration text: "1h30m", "2.5s", "750ms", "-1.5h".
#pragma once

#include <chrono>
#include <string_view>

#include "kit/runtime/error.h"

namespace utils {

struct DurationSyntax {
  // Go also takes the Greek small letter mu (U+03BC) for micro; a text that
  // only ever holds what FormatDuration wrote wants the micro sign alone.
  bool greek_mu = true;
};

// An optional sign, then one or more decimal numbers (a fraction allowed)
// each followed by one of "ns", "us", "µs", "ms", "s", "m", "h"; "0" alone
// needs no unit. Anything else, surrounding white space and line ends
// included, is an error worded as Go's time package words it. Values
// beyond the 64-bit nanosecond range are an error too.
runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text, DurationSyntax syntax = {});

}  // namespace utils
