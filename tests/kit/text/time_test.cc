#include "kit/text/time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace text {
namespace {

std::chrono::system_clock::time_point At(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

TEST(Rfc3339, NanoTrimsTrailingZerosOfTheFraction) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1500000000, "1970-01-01T00:00:01.5Z"},
      {123456789, "1970-01-01T00:00:00.123456789Z"},
      {100, "1970-01-01T00:00:00.0000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1000000000, "1969-12-31T23:59:59Z"},
      {1704164645000000000, "2024-01-02T03:04:05Z"},
      {1704164645010000000, "2024-01-02T03:04:05.01Z"},
      {1714644000000000000, "2024-05-02T10:00:00Z"},
      {1714644000500000000, "2024-05-02T10:00:00.5Z"},
      {1714644000123000000, "2024-05-02T10:00:00.123Z"},
      {1714644000000000001, "2024-05-02T10:00:00.000000001Z"},
      {951782400000000000, "2000-02-29T00:00:00Z"},  // leap day
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {-9223372036000000000 + 123, "1677-09-21T00:12:44.000000123Z"},
      {1714644000010203040, "2024-05-02T10:00:00.01020304Z"},
      {-2208988800000000000, "1900-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRfc3339Nano(At(c.ns)), c.want) << c.ns;
}

TEST(Rfc3339, NanoAtAnOffsetShowsThatWallClockAndOffset) {
  const struct {
    int64_t ns;
    int32_t offset;
    const char* want;
  } cases[] = {
      {1714644000500000000, 0, "2024-05-02T10:00:00.5Z"},
      {1714644000500000000, 2 * 3600, "2024-05-02T12:00:00.5+02:00"},
      {1714644000000000000, -(9 * 3600 + 30 * 60), "2024-05-02T00:30:00-09:30"},
      {1714607940000000000, 5 * 3600 + 45 * 60, "2024-05-02T05:44:00+05:45"},  // across midnight
      {0, -3600, "1969-12-31T23:00:00-01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRfc3339NanoAt(At(c.ns), c.offset), c.want) << c.ns << " " << c.offset;
}

TEST(Rfc3339, MillisAlwaysHasThreeDigitsRoundedDown) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {1490137971011000000, "2017-03-21T23:12:51.011Z"},
      {1490137971000000000, "2017-03-21T23:12:51.000Z"},
      {1490137971999999999, "2017-03-21T23:12:51.999Z"},
      {1490137971100000000, "2017-03-21T23:12:51.100Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRfc3339Millis(At(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace text
