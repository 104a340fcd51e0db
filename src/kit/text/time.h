// RFC 3339 texts of instants, in UTC.
#pragma once

#include <chrono>
#include <string>

namespace text {

// "2006-01-02T15:04:05.999999999Z": the fraction of a second in up to nine
// digits with trailing zeros cut, none for a whole second.
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);

// "2006-01-02T15:04:05.000Z": always three fraction digits (milliseconds,
// rounded down).
std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t);

}  // namespace text
