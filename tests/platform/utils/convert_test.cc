#include "platform/utils/convert.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/log_capture.h"

namespace {

using J = nlohmann::ordered_json;

TEST(ParseIntTest, Literals) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"12abc", std::nullopt},
      {" 12", std::nullopt},
      {"1__0", std::nullopt},
      {"_10", std::nullopt},
      {"10_", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::ParseInt(c.text), c.want) << c.text;
  }
}

TEST(ParseUintTest, Literals) {
  EXPECT_EQ(utils::ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(utils::ParseUint("0xffffffffffffffff"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(utils::ParseUint("18446744073709551616"), std::nullopt);
  EXPECT_EQ(utils::ParseUint("-1"), std::nullopt);
  EXPECT_EQ(utils::ParseUint("+1"), std::nullopt);
  EXPECT_EQ(utils::ParseUint("0b11"), 3u);
  EXPECT_EQ(utils::ParseUint("010"), 8u);
}

TEST(AsIntTest, ConvertsAndWarns) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
  EXPECT_EQ(utils::AsInt(J(5)), 5);
  EXPECT_EQ(utils::AsInt(J(-5)), -5);
  EXPECT_EQ(utils::AsInt(J::parse("7")), 7);  // parsed numbers are unsigned in the JSON tree
  EXPECT_EQ(utils::AsInt(J("0x10")), 16);
  EXPECT_EQ(utils::AsInt("0x10"), 16);
  EXPECT_EQ(utils::AsInt(std::string("-0b11")), -3);
  EXPECT_EQ(logs->Size(), 0u);

  EXPECT_EQ(utils::AsInt("12abc"), 0);
  auto e = logs->With("Could not convert value to int");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["level"], "warn");
  EXPECT_EQ(e[0]["value"], "12abc");
  EXPECT_FALSE(e[0].contains("type"));

  EXPECT_EQ(utils::AsInt(J(1.5)), 0);
  EXPECT_EQ(utils::AsInt(J(true)), 0);
  EXPECT_EQ(utils::AsInt(J()), 0);
  e = logs->With("Could not convert value to int");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1]["type"], "float64");
  EXPECT_FALSE(e[1].contains("value"));
  EXPECT_EQ(e[2]["type"], "bool");
  EXPECT_FALSE(e[3].contains("type")) << "no value has no type";
}

TEST(AsUIntTest, ConvertsAndWarns) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
  EXPECT_EQ(utils::AsUInt(J(-1)), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(utils::AsUInt(int64_t{-1}), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(utils::AsUInt(J(uint64_t{18446744073709551615u})), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(utils::AsUInt("0xff"), 255u);
  EXPECT_EQ(logs->Size(), 0u);
  EXPECT_EQ(utils::AsUInt("-1"), 0u);
  EXPECT_EQ(utils::AsUInt(J::array()), 0u);
  auto e = logs->With("Could not convert value to uint");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["value"], "-1");
  EXPECT_EQ(e[1]["type"], "[]interface {}");
}

TEST(ContainsTest, ExactMatchOnly) {
  std::vector<std::string> list{"event-collector", "playbook-runner"};
  EXPECT_TRUE(utils::Contains(list, "playbook-runner"));
  EXPECT_FALSE(utils::Contains(list, "Event-Collector"));
  EXPECT_FALSE(utils::Contains(list, "event"));
  EXPECT_FALSE(utils::Contains({}, ""));
}

}  // namespace
