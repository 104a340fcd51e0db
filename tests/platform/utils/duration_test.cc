#include "platform/utils/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr int64_t kSec = 1000000000;

TEST(ParseDurationTest, GreekMuIsMicroUnlessTheSyntaxRefusesIt) {
  struct Case {
    const char* text;
    bool greek_mu;
    int64_t want;  // -1: refused
  } cases[] = {
      {"3\xCE\xBCs", true, 3000},     {"1.5\xCE\xBCs", true, 1500}, {"3\xCE\xBCs", false, -1},
      {"3\xC2\xB5s", true, 3000},     {"3\xC2\xB5s", false, 3000},  {"3us", false, 3000},
      {"1h2m3s", false, 3723 * kSec},
  };
  for (const auto& c : cases) {
    auto r = utils::ParseDuration(c.text, {.greek_mu = c.greek_mu});
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), "time: unknown unit \"\xCE\xBCs\" in duration \"3\xCE\xBCs\"");
    } else {
      ASSERT_TRUE(r) << c.text << " greek_mu=" << c.greek_mu << ": " << r.error().message();
      EXPECT_EQ(r->count(), c.want) << c.text;
    }
  }
}

TEST(ParseDurationTest, MessagesQuoteTheTextTheGoWay) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"\"5\"s", "time: invalid duration \"\\\"5\\\"s\""},
      {"5\ts", "time: unknown unit \"\\ts\" in duration \"5\\ts\""},
      {"\\", "time: invalid duration \"\\\\\""},
      {"7", "time: missing unit in duration \"7\""},
  };
  for (const auto& c : cases) {
    auto r = utils::ParseDuration(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
