#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "kit/json/encode.h"
#include "kit/json/writer.h"

namespace {

struct FloatCase {
  double value;
  int bits;
  const char* want;
};

TEST(Float, ShortestDigitsLaidOutByMagnitude) {
  const FloatCase cases[] = {
      {0.1f, 32, "0.1"},  // 32-bit digits, not 0.10000000149011612
      {static_cast<double>(0.1f), 64, "0.10000000149011612"},
      {0.1, 64, "0.1"},
      {123456789.0f, 32, "123456790"},  // shortest 32-bit digits, padded with zeros
      {123456789.0, 64, "123456789"},
      {16777216.0f, 32, "16777216"},
      {0.5, 64, "0.5"},
      {100, 64, "100"},
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {-0.0, 32, "-0"},
      {1e-6, 64, "0.000001"},
      {1.234e-6, 64, "0.000001234"},
      {1e-7, 64, "1e-7"},
      {1.5e-7, 64, "1.5e-7"},
      {-2.5e-8, 64, "-2.5e-8"},
      {1e-7f, 32, "1e-7"},
      {1e20, 64, "100000000000000000000"},
      {999999999999999900000.0, 64, "999999999999999900000"},
      {1e21, 64, "1e+21"},
      {1e21f, 32, "1e+21"},
      {1.5e22, 64, "1.5e+22"},
      {1e100, 64, "1e+100"},
      {1e-300, 64, "1e-300"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {3.4028235e38f, 32, "3.4028235e+38"},
      {123456.789, 64, "123456.789"},
      {-42.25, 64, "-42.25"},
      {12.5f, 32, "12.5"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.Float(c.value, c.bits);
    EXPECT_FALSE(w.error()) << c.want;
    EXPECT_EQ(w.view(), c.want) << "bits " << c.bits;
  }
}

TEST(Float, NonFiniteValuesFailWithTheirName) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    for (int bits : {32, 64}) {
      json::Writer w;
      w.Float(c.v, bits);
      ASSERT_TRUE(w.error());
      EXPECT_EQ(w.error().message(), c.text);
      EXPECT_TRUE(w.error().Is(json::ErrUnsupportedValue()));
      std::string out = "x";
      EXPECT_FALSE(json::AppendFloat(out, c.v, bits));
      EXPECT_EQ(out, "x");
    }
  }
}

// Whatever the layout, the text reads back to the very same value.
TEST(Float, TextReadsBackToTheSameValue) {
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    if (i % 2 == 0) {
      std::memcpy(&d, &x, sizeof d);  // any bit pattern
    } else {
      // Magnitudes around both notation limits.
      d = static_cast<double>(x >> 11) * 0x1p-53 * std::pow(10.0, i % 32 - 9);
    }
    if (!std::isfinite(d)) continue;
    std::string s;
    ASSERT_TRUE(json::AppendFloat(s, d, 64));
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
    float f = static_cast<float>(d);
    if (!std::isfinite(f)) continue;
    std::string s32;
    ASSERT_TRUE(json::AppendFloat(s32, f, 32));
    ASSERT_EQ(std::strtof(s32.c_str(), nullptr), f) << s32;
  }
}

}  // namespace
