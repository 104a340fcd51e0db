// Timestamps as text: the civil calendar over the whole range of years,
// layouts written the way queries write them (the reference time
// "Mon Jan 2 15:04:05 MST 2006", with its named forms such as "RFC3339"),
// and the date texts that timestamp() reads. Times are written and read in
// UTC unless a time zone is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query/vql/value.h"

namespace vql {

class TimeZone;

struct Civil {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  int weekday = 4;  // 0 = Sunday
  int yday = 1;     // 1..366
};

Civil ToCivil(Timestamp t);
// Days from 1970-01-01 to the given date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d);

// The layout of a named form ("RFC3339", "Kitchen", ...), or the text
// itself when it names none.
std::string_view ResolveLayout(std::string_view name_or_layout);

// `t` written in `layout` as the wall clock of `zone` shows it (null: UTC,
// its abbreviation "UTC"); the zone elements (MST, -0700, -07:00, Z07:00
// and the like) write the zone's abbreviation and offset at that instant.
std::string FormatLayout(Timestamp t, std::string_view layout, const TimeZone* zone = nullptr);

// Reads `text` in `layout`; nothing when it does not match. A text with an
// offset keeps it; a text without one is a wall-clock time in `zone` (null:
// UTC). A zone abbreviation is read with the offset `zone` gives it at
// that time; UTC, GMT, Z and abbreviations the zone does not use are UTC.
std::optional<Timestamp> ParseLayout(std::string_view text, std::string_view layout, const TimeZone* zone = nullptr);

// A date and time in one of the common forms: RFC 3339 (with or without
// fraction and zone, "T" or a blank between date and time), a date alone,
// RFC 1123 / 822 / 850, ANSIC, the Unix date form, and the slash forms
// 2006/01/02 and 01/02/2006 with an optional time; read as ParseLayout
// reads it.
std::optional<Timestamp> ParseTimeText(std::string_view text, const TimeZone* zone = nullptr);

}  // namespace vql
