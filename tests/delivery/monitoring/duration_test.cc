#include "delivery/monitoring/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace monitoring {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kSec = 1000000000;

TEST(FormatDuration, Table) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {750000000, "750ms"},
      {kSec, "1s"},
      {3 * kSec / 2, "1.5s"},
      {60 * kSec, "1m0s"},
      {30 * 60 * kSec, "30m0s"},
      {45 * 60 * kSec, "45m0s"},
      {3600 * kSec, "1h0m0s"},
      {9000 * kSec, "2h30m0s"},
      {3600 * kSec + 1, "1h0m0.000000001s"},
      {4 * 3600 * kSec + 5 * 60 * kSec + 6 * kSec + 7000000, "4h5m6.007s"},
      {-kSec, "-1s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

TEST(ParseDuration, AcceptsGoodText) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kSec},
      {"30m0s", 1800 * kSec},
      {"45m0s", 2700 * kSec},
      {"1h0m0s", 3600 * kSec},
      {"2h30m", 9000 * kSec},
      {"1.5s", 3 * kSec / 2},
      {".5s", kSec / 2},
      {"1.s", kSec},
      {"-1.5h", -5400 * kSec},
      {"+10ms", 10000000},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"7ns", 7},
      {"1h1m1s1ms1us1ns", 3661 * kSec + 1001001},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000000000001s", kSec / 10},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.ns) << c.text;
  }
}

TEST(ParseDuration, RefusesBadText) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"30m0s\n", "time: unknown unit \"s\\n\" in duration \"30m0s\\n\""},
      {"5s ", "time: unknown unit \"s \" in duration \"5s \""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1\xCE\xBCs", nullptr},  // Greek mu is not the micro sign
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1.5.5s", nullptr},
      {"s", "time: invalid duration \"s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", nullptr},
      {std::string("1s\0", 3), nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Duration, FormatThenParseGivesTheSameValue) {
  const int64_t values[] = {0,
                            1,
                            999,
                            1000,
                            1001,
                            123456789,
                            kSec,
                            kSec + 1,
                            61 * kSec,
                            3599 * kSec,
                            86400 * kSec + 12345,
                            -kSec / 3,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
  for (int64_t v : values) {
    std::string text = FormatDuration(nanoseconds(v));
    auto r = ParseDuration(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->count(), v) << text;
  }
}

}  // namespace
}  // namespace monitoring
