#include "query/vql/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/vql/timefmt.h"

namespace vql {
namespace {

// The values the index must tell apart as Equal does.
std::vector<Value> Probes() {
  return {Value(),
          Value(true),
          Value(false),
          Value(0),
          Value(1),
          Value(-1),
          Value(uint64_t{18446744073709551615u}),
          Value(1.0),
          Value(1.5),
          Value(9.2233720368547758e18),
          Value("1"),
          Value("Y"),
          Value("yes"),
          Value(""),
          Value::array({1}),
          Value::array({1.0}),
          Value::object({{"a", 1}}),
          Value::object({{"b", 1}, {"a", 2}}),
          MakeTimestamp({1, 0}),
          MakeTimestamp({1, 500000000})};
}

TEST(ValueIndexTest, ListMembershipAnswersAsAScan) {
  std::vector<Value> probes = Probes();
  // Every probe in a list of its own with filler (so the list is indexed),
  // and every probe looked up in every list.
  for (const auto& member : probes) {
    Value list = Value::array();
    for (int i = 0; i < 20; ++i) list.push_back("filler" + std::to_string(i));
    list.push_back(member);
    ValueIndex idx(list);
    for (const auto& probe : probes) {
      bool scan = false;
      for (const auto& x : list) scan = scan || Equal(probe, x);
      EXPECT_EQ(idx.Contains(probe), scan) << probe.dump() << " IN [..., " << member.dump() << "]";
    }
  }
  // One list with them all.
  Value all = Value::array();
  for (const auto& p : probes) all.push_back(p);
  ValueIndex idx(all);
  for (const auto& p : probes) EXPECT_TRUE(idx.Contains(p)) << p.dump();
  EXPECT_FALSE(idx.Contains(Value(2)));
  // A boolean equals every text by the text's truth: FALSE is in the list,
  // so any text that is not true is too.
  EXPECT_TRUE(idx.Contains(Value("filler")));
  Value no_bools = Value::array();
  for (const auto& p : probes)
    if (!p.is_boolean()) no_bools.push_back(p);
  EXPECT_FALSE(ValueIndex(no_bools).Contains(Value("filler")));
}

TEST(ValueIndexTest, DictMembersExactThenIgnoringCase) {
  Value d = Value::object();
  for (int i = 0; i < 20; ++i) AppendMember(d, "k" + std::to_string(i), i);
  AppendMember(d, "Name", "first");
  AppendMember(d, "NAME", "second");
  ValueIndex idx(d);
  Value moved = std::move(d);  // the index outlives a move of the value it views
  EXPECT_EQ(*idx.Member("k7"), 7);
  EXPECT_EQ(*idx.Member("NAME"), "second");
  EXPECT_EQ(*idx.Member("name"), "first");  // the first in order of those equal but for case
  EXPECT_EQ(idx.Exact("name"), nullptr);
  EXPECT_EQ(idx.Member("nope"), nullptr);
}

TEST(ValueTest, SortCompareIsATotalOrder) {
  std::vector<Value> v = Probes();
  for (const auto& a : v) {
    EXPECT_EQ(SortCompare(a, a), 0) << a.dump();
    for (const auto& b : v) {
      EXPECT_EQ(SortCompare(a, b), -SortCompare(b, a)) << a.dump() << " " << b.dump();
      for (const auto& c : v) {
        if (SortCompare(a, b) <= 0 && SortCompare(b, c) <= 0) {
          EXPECT_LE(SortCompare(a, c), 0) << a.dump() << " " << b.dump() << " " << c.dump();
        }
      }
    }
  }
}

TEST(ValueTest, TextForms) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(1.5), "1.5"},
      {Value(1e21), "1e+21"},
      {Value(1000000.0), "1e+06"},
      {Value(123456.0), "123456"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(-2.0), "-2"},
      {Value(), ""},
      {Value(true), "true"},
      {Value::array({1, "a"}), "[1,\"a\"]"},
      {MakeTimestamp({0, 1000}), "1970-01-01T00:00:00.000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToText(c.v), c.text) << c.v.dump();
}

TEST(TimeFormatTest, LayoutsRoundTrip) {
  Timestamp t{1630414425, 123000000};
  const char* layouts[] = {"RFC3339Nano", "2006-01-02 15:04:05.000", "Mon, 02 Jan 2006 15:04:05.999 MST",
                           "Jan _2 06 3:04:05.000000PM", "2006 002 15h04m05.000s"};
  for (const char* name : layouts) {
    std::string layout(ResolveLayout(name));
    std::string text = FormatLayout(t, layout);
    auto back = ParseLayout(text, layout);
    ASSERT_TRUE(back) << name << ": " << text;
    EXPECT_EQ(back->sec, t.sec) << text;
    EXPECT_EQ(back->nsec, t.nsec) << text;
  }
  // Far from the epoch, both ways.
  for (int64_t sec : {int64_t{-62135596800}, int64_t{253402300799}, int64_t{-1}, int64_t{951782400}}) {
    std::string text = FormatTimestamp({sec, 0});
    auto back = ParseTimeText(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->sec, sec) << text;
  }
  EXPECT_EQ(FormatTimestamp({951782400, 0}), "2000-02-29T00:00:00Z");
  EXPECT_FALSE(ParseTimeText("2001-02-29"));  // not a leap year
  EXPECT_FALSE(ParseTimeText("yesterday"));
}

}  // namespace
}  // namespace vql
