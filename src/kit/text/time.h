// RFC 3339 texts of instants, in UTC or at a given offset from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace text {

// "2006-01-02T15:04:05.999999999Z": the fraction of a second in up to nine
// digits with trailing zeros cut, none for a whole second.
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);

// The same at a fixed offset east of UTC: the wall-clock time there and
// "+hh:mm" / "-hh:mm", or "Z" for a zero offset.
std::string FormatRfc3339NanoAt(std::chrono::system_clock::time_point t, int32_t utc_offset_seconds);

// "2006-01-02T15:04:05.000Z": always three fraction digits (milliseconds,
// rounded down).
std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t);

}  // namespace text
