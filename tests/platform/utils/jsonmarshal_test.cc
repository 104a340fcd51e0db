#include "platform/utils/jsonmarshal.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(JSONMarshalTest, NoHtmlEscapingAndNoTrailingNewline) {
  auto r = JSONMarshal(std::string("a<b>&c"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "\"a<b>&c\"");
}

TEST(JSONMarshalTest, ErrorProducesNothing) {
  auto r = JSONMarshal(std::nan(""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
}

TEST(JSONMarshalTest, MapsSortKeys) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}};
  auto r = JSONMarshal(m);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"B":3,"a":2,"b":1})");
}

}  // namespace
}  // namespace utils
