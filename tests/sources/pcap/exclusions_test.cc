// The built-in DNS exclusion lists: their counts and kinds, the rule that
// keeps look-alike domains reported, and how names are tested.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "sources/pcap/mapping.h"

namespace {

size_t Labels(const std::string& v) {
  size_t n = 1;
  for (char c : v) n += c == '.';
  return n;
}

// Suffixes under which registrations are made one label further down.
const std::set<std::string> kTwoLabelSuffixes = {"co.uk",     "com.au",         "co.jp",         "com.br",     "co.in",
                                                 "github.io", "cloudfront.net", "herokuapp.com", "appspot.com"};

TEST(DNSExclusions, CountsAndKinds) {
  auto lists = pcap::BuiltinNameFilters();
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  ASSERT_EQ(lists->size(), 2u);
  auto count = [](const utils::ValueFilter& f) {
    std::map<utils::ConditionType, size_t> c;
    for (const auto& cond : f.Exclude) c[cond.Type]++;
    return c;
  };
  EXPECT_TRUE((*lists)[0].Include.empty());
  EXPECT_TRUE((*lists)[1].Include.empty());
  EXPECT_EQ((*lists)[0].Exclude.size(), 21u);
  EXPECT_EQ((*lists)[1].Exclude.size(), 177u);
  EXPECT_EQ(count((*lists)[0]),
            (std::map<utils::ConditionType, size_t>{{utils::kConditionEquals, 3}, {utils::kConditionEndsWith, 18}}));
  EXPECT_EQ(count((*lists)[1]),
            (std::map<utils::ConditionType, size_t>{
                {utils::kConditionEquals, 45}, {utils::kConditionStartsWith, 1}, {utils::kConditionEndsWith, 131}}));
  // Most ends-with values of the second list begin with a dot, none of the first.
  size_t dotted = 0;
  for (const auto& c : (*lists)[1].Exclude) dotted += c.Type == utils::kConditionEndsWith && c.Value[0] == '.';
  EXPECT_GT(dotted, 131u / 2);
  for (const auto& c : (*lists)[0].Exclude) EXPECT_NE(c.Value[0], '.') << c.Value;
}

TEST(DNSExclusions, NoValueMatchesALookAlikeDomain) {
  auto lists = pcap::BuiltinNameFilters();
  ASSERT_TRUE(lists.ok());
  for (const auto& f : *lists) {
    for (const auto& c : f.Exclude) {
      SCOPED_TRACE(c.Value);
      ASSERT_FALSE(c.Value.empty());
      EXPECT_EQ(c.Value.find_first_of(" \tABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
      EXPECT_EQ(c.Value.find(".."), std::string::npos);
      if (c.Type == utils::kConditionEndsWith && c.Value[0] != '.') {
        // Without a leading dot the value must name a zone under its
        // registrable domain, so a longer first label still lies inside it.
        size_t need = 3;
        for (const auto& s : kTwoLabelSuffixes) {
          if (c.Value.size() > s.size() && c.Value.ends_with("." + s)) need = Labels(s) + 2;
        }
        EXPECT_GE(Labels(c.Value), need);
      }
      if (c.Type != utils::kConditionStartsWith) {
        // A zone or a whole name: no empty label at either end.
        EXPECT_NE(c.Value.back(), '.');
        EXPECT_NE(c.Value, ".");
      }
      if (c.Type == utils::kConditionStartsWith) {
        // One whole first label with its dot.
        EXPECT_EQ(c.Value.back(), '.');
        EXPECT_EQ(c.Value.find('.'), c.Value.size() - 1);
      }
    }
  }
}

TEST(DNSExclusions, NamesTestedByteForByte) {
  auto lists = pcap::BuiltinNameFilters();
  ASSERT_TRUE(lists.ok());
  struct Case {
    const char* name;
    bool passes;
  } cases[] = {
      {"localhost", false},                       // equals
      {"LOCALHOST", true},                        // no case folding
      {"x.localhost.evil.example", true},         // equals is the whole name
      {"4.3.2.1.in-addr.arpa", false},            // ends-with, leading dot
      {"archive.ubuntu.com", false},              // ends-with, the value itself
      {"us.archive.ubuntu.com", false},           // ends-with, a subdomain
      {"fooarchive.ubuntu.com", false},           // a longer label: still ubuntu.com's
      {"archive.ubuntu.com.evil.example", true},  // a look-alike under another domain
      {"evil-ubuntu.com", true},
      {"ad.doubleclick.net", false},
      {"doubleclick.net.evil.example", true},
      {"notdoubleclick.net", true},  // the dot keeps other domains out
      {"wpad.corp.example", false},  // starts-with
      {"wpadx.corp.example", true},
      {"WPAD.corp.example", true},
      {"www.example.org", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ValueMatchesFilter(c.name, *lists), c.passes) << c.name;
}

TEST(DNSExclusions, CompiledMatcherAgreesWithTheFilterFunction) {
  auto lists = pcap::BuiltinNameFilters();
  ASSERT_TRUE(lists.ok());
  // Every value, and every value cut, extended and changed at either end.
  std::vector<std::string> names = {"", "a", "ab", "abc", "abcd", ".", "..", "wpad", "wpad.", "x.lan", "lan", ".lan"};
  for (const auto& f : *lists) {
    for (const auto& c : f.Exclude) {
      const std::string& v = c.Value;
      for (const std::string& n : {v, "x" + v, "x." + v, v + "x", v.substr(1), v.substr(0, v.size() - 1),
                                   "A" + v.substr(1), v.substr(0, v.size() - 1) + "Z", v + ".evil.example"}) {
        names.push_back(n);
      }
    }
  }
  pcap::NameMatcher compiled(*lists);
  size_t rejected = 0;
  for (const auto& n : names) {
    bool want = utils::ValueMatchesFilter(n, *lists);
    EXPECT_EQ(compiled.Passes(n), want) << n;
    rejected += !want;
  }
  EXPECT_GT(rejected, 198u);
  // Filters the matcher does not compile are tested by the function itself.
  pcap::NameFilter general = {utils::ValueFilter{{utils::Condition{"keep", utils::kConditionContains}},
                                                 {utils::Condition{"keep.bad", utils::kConditionEquals}}}};
  pcap::NameMatcher fallback(general);
  EXPECT_TRUE(fallback.Passes("a.keep.org"));
  EXPECT_FALSE(fallback.Passes("other.org"));
  EXPECT_FALSE(fallback.Passes("keep.bad"));
}

TEST(DNSExclusions, ParseErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"1 equals a.example\n2 contains b", "DNS exclusion line 2: unknown kind"},
      {"x equals a", "DNS exclusion line 1: list is not a small number"},
      {"0 equals a", "DNS exclusion line 1: list is not a small number"},
      {"1 equals", "DNS exclusion line 1: expected \"<list> <kind> <value>\""},
      {"1 equals a b", "DNS exclusion line 1: value is empty or has a space"},
  };
  for (const auto& c : cases) {
    auto r = pcap::ParseNameFilters(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto ok = pcap::ParseNameFilters("# comment\n\n2 starts-with wpad.\r\n");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_TRUE((*ok)[0].Exclude.empty());
  ASSERT_EQ((*ok)[1].Exclude.size(), 1u);
  EXPECT_EQ((*ok)[1].Exclude[0].Value, "wpad.");
}

}  // namespace
