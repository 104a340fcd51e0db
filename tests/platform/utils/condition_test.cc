#include "platform/utils/condition.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using J = nlohmann::ordered_json;
using utils::Condition;
using utils::ValueFilter;

TEST(ValueMatchesFilterTest, IncludeSuffixExcludeName) {
  std::vector<ValueFilter> filters{
      {{{".corp.example", utils::kConditionEndsWith}}, {{"build.corp.example", utils::kConditionEquals}}}};
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"mail.corp.example", true},
      {"build.corp.example", false},
      {"mail.other.example", false},
      {"MAIL.CORP.EXAMPLE", false},  // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ValueMatchesFilter(c.value, filters), c.want) << c.value;
}

TEST(ValueMatchesFilterTest, ListsOfAllFiltersAreConcatenated) {
  // The second filter's include widens the first's; its exclude applies to both.
  std::vector<ValueFilter> filters{
      {{{"a.", utils::kConditionStartsWith}}, {}},
      {{{"b.", utils::kConditionStartsWith}}, {{"bad", utils::kConditionContains}}},
  };
  EXPECT_TRUE(utils::ValueMatchesFilter("a.x", filters));
  EXPECT_TRUE(utils::ValueMatchesFilter("b.x", filters));
  EXPECT_FALSE(utils::ValueMatchesFilter("c.x", filters));
  EXPECT_FALSE(utils::ValueMatchesFilter("a.bad", filters));
}

TEST(ValueMatchesFilterTest, EmptyFiltersAcceptEverything) {
  EXPECT_TRUE(utils::ValueMatchesFilter("x", {}));
  EXPECT_TRUE(utils::ValueMatchesFilter(J(5), {}));
  EXPECT_TRUE(utils::ValueMatchesFilter("x", {ValueFilter{}, ValueFilter{}}));
}

TEST(ValueMatchesFilterTest, ConditionKinds) {
  struct Case {
    utils::ConditionType type;
    const char* cond;
    const char* value;
    bool want;
  } cases[] = {
      {utils::kConditionEquals, "abc", "abc", true},      {utils::kConditionEquals, "abc", "abcd", false},
      {utils::kConditionContains, "bc", "abcd", true},    {utils::kConditionContains, "x", "abcd", false},
      {utils::kConditionContains, "", "abcd", true},      {utils::kConditionStartsWith, "ab", "abcd", true},
      {utils::kConditionStartsWith, "cd", "abcd", false}, {utils::kConditionEndsWith, "cd", "abcd", true},
      {utils::kConditionEndsWith, "ab", "abcd", false},   {utils::kConditionEndsWith, "", "", true},
  };
  for (const auto& c : cases) {
    std::vector<ValueFilter> f{{{{c.cond, c.type}}, {}}};
    EXPECT_EQ(utils::ValueMatchesFilter(c.value, f), c.want) << c.type << " " << c.cond << " " << c.value;
  }
}

TEST(ValueMatchesFilterTest, NonTextValuesAndUnknownTypes) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
  const std::string msg = "Unknown match condition or value is not a string";
  // equals against a number: no match, no log.
  EXPECT_FALSE(utils::ValueMatchesFilter(J(5), {{{{"5", utils::kConditionEquals}}, {}}}));
  EXPECT_EQ(logs->With(msg).size(), 0u);
  // contains against a number: no match, one error log.
  EXPECT_FALSE(utils::ValueMatchesFilter(J(5), {{{{"5", utils::kConditionContains}}, {}}}));
  auto e = logs->With(msg);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["level"], "error");
  // An unknown type logs and does not match, even on a text.
  EXPECT_FALSE(utils::ValueMatchesFilter("abc", {{{{"abc", 9}}, {}}}));
  EXPECT_EQ(logs->With(msg).size(), 2u);
  // In an exclude list a failed condition does not exclude.
  EXPECT_TRUE(utils::ValueMatchesFilter("abc", {{{}, {{"abc", -1}}}}));
  // A text inside a JSON value matches like a plain text.
  EXPECT_TRUE(utils::ValueMatchesFilter(J("abc"), {{{{"b", utils::kConditionContains}}, {}}}));
}

TEST(ValueMatchesFilterTest, FirstMatchingIncludeDecides) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
  // The invalid second condition is never tried once the first matched.
  EXPECT_TRUE(utils::ValueMatchesFilter("abc", {{{{"abc", utils::kConditionEquals}, {"x", 42}}, {}}}));
  EXPECT_EQ(logs->Size(), 0u);
}

}  // namespace
