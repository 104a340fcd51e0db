// Time zones by their tzdata names ("Europe/Paris"), read from the
// system's zone files (TZif, RFC 8536): the offset from UTC, the daylight
// saving flag and the abbreviation ("CEST") in effect at any instant, from
// the file's transitions and, past the last one, its POSIX TZ rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"

namespace vql {

// Where the system keeps its zone files.
inline constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo";

class TimeZone {
 public:
  // Longer names are refused without looking for a file.
  static constexpr size_t kMaxNameBytes = 255;
  // Offsets from UTC (of a zone file's types and of its rule) past this
  // are refused: real zones stay within a day, and it keeps the arithmetic
  // on times far from overflowing.
  static constexpr int32_t kMaxOffset = 26 * 3600;

  // What is in effect at an instant, and for which seconds [start, end).
  struct Period {
    int32_t offset = 0;  // seconds east of UTC
    bool dst = false;
    std::string_view abbrev;  // "CET"; empty when the zone names none
    int64_t start = INT64_MIN;
    int64_t end = INT64_MAX;
  };

  // The zone named `name` in `dir`: "UTC" (and "") without a file; any
  // other name must be a tzdata name (letters, digits, "/", "_", "-", "+",
  // no empty part), read as a regular file of at most 256 KiB without
  // blocking. An error names what is wrong.
  static runtime::Result<std::shared_ptr<const TimeZone>> Load(std::string_view name,
                                                               const std::string& dir = kZoneInfoDir);
  // A zone from the bytes of a zone file. The leap-second records of one
  // whose times count them (tzdata's right/ zones) are skipped: its times
  // are read as POSIX times, each change as late as the leap seconds
  // counted before it.
  static runtime::Result<std::shared_ptr<const TimeZone>> FromTZif(std::string_view name, std::string_view data);
  static std::shared_ptr<const TimeZone> Utc();

  const std::string& name() const { return name_; }
  // What is in effect at `utc` (epoch seconds).
  Period At(int64_t utc) const;
  // The epoch seconds of a wall-clock time, given as the seconds it would
  // be in UTC. A time skipped by a change of offset is read with the offset
  // before it (02:30 on a spring-forward night is 03:30 after it); a time
  // seen twice is the later one. Within an offset of the ends of the range
  // the result is held at the end.
  int64_t FromLocal(int64_t local) const;
  // The offset of the abbreviation `abbrev` near the wall-clock time
  // `local` (as FromLocal takes it): the one in effect then when the zone
  // used that abbreviation then, else any offset the zone gave it; nothing
  // for an abbreviation the zone never used.
  std::optional<int32_t> OffsetOf(std::string_view abbrev, int64_t local) const;

  // A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"): standard and daylight
  // names and offsets, and the days and times daylight saving starts and
  // ends each year. Public for the zone file reader and the tests.
  struct Rule {
    struct Day {
      enum class Kind { kJulian, kDayOfYear, kMonthWeekDay };
      Kind kind = Kind::kMonthWeekDay;
      int day = 0;  // Jn: 1..365; n: 0..365; Mm.w.d: the weekday 0..6
      int week = 0;
      int month = 0;
      int32_t time = 7200;  // seconds after local midnight (may be negative or past a day)
    };
    std::string std_name;
    int32_t std_offset = 0;  // seconds east of UTC
    bool has_dst = false;
    std::string dst_name;
    int32_t dst_offset = 0;
    Day start, end;
    static std::optional<Rule> Parse(std::string_view text);
  };

 private:
  struct Type {
    int32_t offset = 0;
    bool dst = false;
    std::string abbrev;
  };
  Period FirstPeriod() const;
  Period RulePeriod(int64_t utc, int64_t from) const;

  std::string name_;
  std::vector<int64_t> when_;     // transition instants, ascending
  std::vector<uint8_t> to_type_;  // the type each transition starts
  std::vector<Type> types_;
  std::optional<Rule> rule_;  // after the last transition
};

}  // namespace vql
