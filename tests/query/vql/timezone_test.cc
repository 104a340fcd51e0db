#include "query/vql/timezone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "query/vql/timefmt.h"
#include "support/test_server.h"

namespace vql {
namespace {

std::shared_ptr<const TimeZone> MustLoad(const std::string& name) {
  auto z = TimeZone::Load(name);
  EXPECT_TRUE(z.ok()) << name << ": " << z.error().message();
  return z.ok() ? *z : TimeZone::Utc();
}

// The system's zone files: offsets and abbreviations on both sides of each
// change, north and south, from the transitions and (past 2037) from the
// file's yearly rule, and before the first transition.
TEST(TimeZoneTest, SystemZonesAcrossTheirChanges) {
  struct Case {
    const char* zone;
    int64_t utc;
    int32_t offset;
    bool dst;
    const char* abbrev;
  } cases[] = {
      {"Europe/Paris", 1711846799, 3600, false, "CET"},  // 2024-03-31 01:59:59 CET
      {"Europe/Paris", 1711846800, 7200, true, "CEST"},  // 03:00:00 CEST
      {"Europe/Paris", 1729990799, 7200, true, "CEST"},  // 2024-10-27 02:59:59 CEST
      {"Europe/Paris", 1729990800, 3600, false, "CET"},  // 02:00:00 CET
      {"America/New_York", 1710053999, -18000, false, "EST"},
      {"America/New_York", 1710054000, -14400, true, "EDT"},
      {"America/New_York", 1730613599, -14400, true, "EDT"},
      {"America/New_York", 1730613600, -18000, false, "EST"},
      // Southern hemisphere: daylight time over the new year.
      {"Australia/Sydney", 1712419199, 39600, true, "AEDT"},  // 2024-04-07 02:59:59 AEDT
      {"Australia/Sydney", 1712419200, 36000, false, "AEST"},
      {"Australia/Sydney", 1728143999, 36000, false, "AEST"},  // 2024-10-06 01:59:59 AEST
      {"Australia/Sydney", 1728144000, 39600, true, "AEDT"},
      // 2100: the yearly rule after the file's transitions.
      {"Europe/Paris", 4109878799, 3600, false, "CET"},  // 2100-03-28 01:59:59 CET
      {"Europe/Paris", 4109878800, 7200, true, "CEST"},
      {"Europe/Paris", 4128627599, 7200, true, "CEST"},  // 2100-10-31 02:59:59 CEST
      {"Europe/Paris", 4128627600, 3600, false, "CET"},
      {"Australia/Sydney", 4103697600, 39600, true, "AEDT"},  // 2100-01-15
      {"Australia/Sydney", 4110451199, 39600, true, "AEDT"},  // 2100-04-04 02:59:59 AEDT
      {"Australia/Sydney", 4110451200, 36000, false, "AEST"},
      {"Australia/Sydney", 4126175999, 36000, false, "AEST"},  // 2100-10-03 01:59:59 AEST
      {"Australia/Sydney", 4126176000, 39600, true, "AEDT"},
      {"America/Sao_Paulo", 4118126400, -10800, false, "-03"},  // no daylight time any more
      // Before the first transition: local mean time.
      {"Europe/Paris", -5364662400, 561, false, "LMT"},
      {"UTC", 1711846800, 0, false, "UTC"},
      {"", 1711846800, 0, false, "UTC"},
  };
  for (const auto& c : cases) {
    auto z = MustLoad(c.zone);
    TimeZone::Period p = z->At(c.utc);
    EXPECT_EQ(p.offset, c.offset) << c.zone << " " << c.utc;
    EXPECT_EQ(p.dst, c.dst) << c.zone << " " << c.utc;
    EXPECT_EQ(p.abbrev, c.abbrev) << c.zone << " " << c.utc;
    EXPECT_LE(p.start, c.utc);
    EXPECT_GT(p.end, c.utc);
  }
}

TEST(TimeZoneTest, WallClockTimesToInstants) {
  auto paris = MustLoad("Europe/Paris");
  // Wall-clock times are given as the seconds they would be in UTC.
  // 2024-07-01 12:00 in Paris is 10:00 UTC.
  EXPECT_EQ(paris->FromLocal(1719835200), 1719828000);
  // 02:30 on 2024-03-31 does not exist: read with the offset before (CET),
  // so it is 03:30 CEST, 01:30 UTC.
  EXPECT_EQ(paris->FromLocal(1711852200), 1711848600);
  // 02:30 on 2024-10-27 happens twice: the later (CET), 01:30 UTC.
  EXPECT_EQ(paris->FromLocal(1729996200), 1729992600);
  auto sydney = MustLoad("Australia/Sydney");
  // 2024-01-15 12:00 AEDT is 01:00 UTC.
  EXPECT_EQ(sydney->FromLocal(1705320000), 1705280400);
  EXPECT_EQ(TimeZone::Utc()->FromLocal(1705320000), 1705320000);

  auto ny = MustLoad("America/New_York");
  // EDT in July has its offset; EST in July is read as EST all the same.
  EXPECT_EQ(ny->OffsetOf("EDT", 1719835200), -14400);
  EXPECT_EQ(ny->OffsetOf("EST", 1719835200), -18000);
  EXPECT_EQ(ny->OffsetOf("CEST", 1719835200), std::nullopt);
}

TEST(TimeZoneTest, NamesThatAreNoZone) {
  testsupport::TempDir dir;
  (void)dir.Write("Garbage", "not a zone file at all, but long enough to have a header ......");
  (void)dir.Write("Short", "TZif2");
  // As tzdata's file of that name begins.
  (void)dir.Write("leapseconds", "# Allowance for leap seconds added to each time zone file.\n\n");
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"Mars/Base", "no time zone \"Mars/Base\": open " + dir.path() + "/Mars/Base: No such file or directory"},
      {"../etc/passwd", "\"../etc/passwd\" is no time zone name"},
      {"/etc/passwd", "\"/etc/passwd\" is no time zone name"},
      {"Europe//Paris", "\"Europe//Paris\" is no time zone name"},
      {"zone.tab", "\"zone.tab\" is no time zone name"},
      {"leapseconds", "no time zone \"leapseconds\": not a zone file"},
      {"Europe/Paris\n", "\"Europe/Paris\n\" is no time zone name"},
      {std::string(256, 'A'), "time zone name longer than 255 bytes"},
      {"Garbage", "no time zone \"Garbage\": not a zone file"},
      {"Short", "no time zone \"Short\": not a zone file"},
  };
  for (const auto& c : cases) {
    auto z = TimeZone::Load(c.name, dir.path());
    ASSERT_FALSE(z.ok()) << c.name;
    EXPECT_EQ(z.error().message(), c.error);
  }
  // A directory is no zone, and is never read as one.
  auto z = TimeZone::Load("Europe");
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().message(), "no time zone \"Europe\": open /usr/share/zoneinfo/Europe: not a regular file");
}

// A zone file as RFC 8536 lays it out (both blocks and the rule).
std::string Be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string ZoneFile(const std::vector<int64_t>& when, const std::vector<uint8_t>& to,
                     const std::vector<std::tuple<int32_t, bool, std::string>>& types, const std::string& rule,
                     uint64_t leaps = 0) {
  std::string chars;
  std::vector<size_t> at;
  for (const auto& t : types) {
    at.push_back(chars.size());
    chars += std::get<2>(t) + '\0';
  }
  auto block = [&](int time_bytes) {
    std::string b = "TZif2";
    b.append(15, '\0');
    for (uint64_t n :
         {uint64_t{0}, uint64_t{0}, leaps, uint64_t{when.size()}, uint64_t{types.size()}, uint64_t{chars.size()}})
      b += Be(n, 4);
    for (int64_t w : when) b += Be(static_cast<uint64_t>(w), time_bytes);
    for (uint8_t i : to) b += static_cast<char>(i);
    for (size_t k = 0; k < types.size(); ++k)
      b += Be(static_cast<uint32_t>(std::get<0>(types[k])), 4) + static_cast<char>(std::get<1>(types[k])) +
           static_cast<char>(at[k]);
    b += chars;
    // Leap seconds from 1972 on: when, and the count so far.
    for (uint64_t k = 0; k < leaps; ++k) b += Be(78796800 + k * 15778800, time_bytes) + Be(k + 1, 4);
    return b;
  };
  return block(4) + block(8) + "\n" + rule + "\n";
}

TEST(TimeZoneTest, YearlyRulesOfEachForm) {
  const std::vector<std::tuple<int32_t, bool, std::string>> types = {{3600, false, "XST"}, {7200, true, "XDT"}};
  // J60 is March 1st in every year (February 29 is never counted); day 300
  // counts it: October 27 in 2024, October 28 in 2023.
  auto z = TimeZone::FromTZif("X", ZoneFile({0}, {0}, types, "XST-1XDT,J60/2,300/3"));
  ASSERT_TRUE(z.ok()) << z.error().message();
  struct Case {
    int64_t utc;
    const char* abbrev;
  } julian[] = {
      {1709254799, "XST"}, {1709254800, "XDT"},  // 2024-03-01 01:00 UTC
      {1729990799, "XDT"}, {1729990800, "XST"},  // 2024-10-27 01:00 UTC
      {1677632399, "XST"}, {1677632400, "XDT"},  // 2023-03-01 01:00 UTC
      {1698454799, "XDT"}, {1698454800, "XST"},  // 2023-10-28 01:00 UTC
      {-1, "XST"},                               // before the transition: the first type
  };
  for (const auto& c : julian) EXPECT_EQ((*z)->At(c.utc).abbrev, c.abbrev) << c.utc;

  // No dates: the United States' rule.
  z = TimeZone::FromTZif("E", ZoneFile({0}, {0}, {{-18000, false, "EST"}, {-14400, true, "EDT"}}, "EST5EDT"));
  ASSERT_TRUE(z.ok());
  EXPECT_EQ((*z)->At(1710053999).offset, -18000);
  EXPECT_EQ((*z)->At(1710054000).offset, -14400);
  EXPECT_EQ((*z)->At(1730613600).offset, -18000);

  // A rule that does not read leaves the last transition's type in force.
  z = TimeZone::FromTZif("B", ZoneFile({0, 100}, {0, 1}, types, "XST-1XDT,M13.1.0,M10.5.0"));
  ASSERT_TRUE(z.ok());
  EXPECT_EQ((*z)->At(1729990800).abbrev, "XDT");
  EXPECT_EQ((*z)->At(50).abbrev, "XST");

  // A rule with an offset past the bound does not read either, whatever
  // its form: "XST-167" would be written "+167:00".
  for (const char* rule : {"XST-167", "XST-25XDT-27", "XST-27XDT", "XST-1XDT-27,M3.5.0,M10.5.0"}) {
    z = TimeZone::FromTZif("B", ZoneFile({0, 100}, {0, 1}, types, rule));
    ASSERT_TRUE(z.ok()) << rule;
    EXPECT_EQ((*z)->At(4109878800).offset, 7200) << rule;
    EXPECT_EQ(FormatLayout(Timestamp{4109878800, 0}, "Z07:00 MST", z->get()), "+02:00 XDT") << rule;
  }

  EXPECT_FALSE(TimeZone::FromTZif("O", ZoneFile({5, 5}, {0, 1}, types, "")).ok());          // out of order
  EXPECT_FALSE(TimeZone::FromTZif("T", ZoneFile({0}, {2}, types, "")).ok());                // no such type
  EXPECT_FALSE(TimeZone::FromTZif("C", ZoneFile({0}, {0}, types, "").substr(0, 60)).ok());  // cut short
}

// A zone file with leap-second records, as tzdata's right/ zones are: the
// records are skipped and the zone's offsets and abbreviations read. Its
// times count the leap seconds (27 since 2017), the agent's POSIX times
// not, so each change is taken that many seconds late. Like tzdata's, this
// one has no yearly rule: past its last transition that type holds.
TEST(TimeZoneTest, ZoneFilesWithLeapSecondsReadWithTheirOffsets) {
  // Paris's changes of 2023 (01:00 UTC on March 26 and October 29), each
  // written 27 s later, as right/Europe/Paris has them.
  auto z = TimeZone::FromTZif(
      "right/X", ZoneFile({1679792427, 1698541227}, {1, 0}, {{3600, false, "CET"}, {7200, true, "CEST"}}, "", 27));
  ASSERT_TRUE(z.ok()) << z.error().message();
  struct Case {
    int64_t utc;
    int32_t offset;
    const char* abbrev;
  } cases[] = {
      {1700000000, 3600, "CET"},   // 2023-11-14 22:13:20 UTC, far from a change
      {1690000000, 7200, "CEST"},  // 2023-07-22
      {1698541226, 7200, "CEST"},  // 26 s after the change: still the offset before it
      {1698541227, 3600, "CET"},   // the change as the file has it
      {1800000000, 3600, "CET"},   // past the last transition
  };
  for (const auto& c : cases) {
    TimeZone::Period p = (*z)->At(c.utc);
    EXPECT_EQ(p.offset, c.offset) << c.utc;
    EXPECT_EQ(p.abbrev, c.abbrev) << c.utc;
  }
  EXPECT_EQ(FormatLayout(Timestamp{1700000000, 0}, "15:04:05 MST -07:00", z->get()), "23:13:20 CET +01:00");
  EXPECT_EQ((*z)->FromLocal(1700003600), 1700000000);
}

// At the ends of the int64 range a wall-clock time cannot be moved by its
// offset: it is held at the end, east and west of UTC, before the first
// transition and past the yearly rule's years.
TEST(TimeZoneTest, ConversionsAtTheEndsOfTheRange) {
  auto east = TimeZone::FromTZif(
      "E", ZoneFile({0}, {1}, {{3600, false, "XST"}, {7200, true, "XDT"}}, "XST-1XDT,M3.5.0,M10.5.0/3"));
  auto west = TimeZone::FromTZif("W", ZoneFile({0}, {1}, {{-18000, false, "EST"}, {-14400, true, "EDT"}}, "EST5EDT"));
  ASSERT_TRUE(east.ok() && west.ok());
  struct Case {
    const TimeZone* zone;
    int64_t local;
    int64_t utc;
  } from_local[] = {
      {east->get(), INT64_MIN, INT64_MIN},
      {east->get(), INT64_MIN + 3599, INT64_MIN},
      {east->get(), INT64_MIN + 3600, INT64_MIN},
      {east->get(), INT64_MIN + 3601, INT64_MIN + 1},
      {east->get(), INT64_MAX, INT64_MAX - 3600},
      {west->get(), INT64_MIN, INT64_MIN + 18000},
      {west->get(), INT64_MAX, INT64_MAX},
      {west->get(), INT64_MAX - 17999, INT64_MAX},
      {west->get(), INT64_MAX - 18001, INT64_MAX - 1},
  };
  for (const auto& c : from_local) EXPECT_EQ(c.zone->FromLocal(c.local), c.utc) << c.zone->name() << " " << c.local;
  struct Abbrev {
    const TimeZone* zone;
    const char* abbrev;
    int64_t local;
    std::optional<int32_t> offset;
  } offset_of[] = {
      {east->get(), "XST", INT64_MIN, 3600},         {east->get(), "XDT", INT64_MIN, 7200},
      {east->get(), "XST", INT64_MAX, 3600},         {west->get(), "EST", INT64_MAX, -18000},
      {west->get(), "EDT", INT64_MAX, -14400},       {west->get(), "EST", INT64_MIN, -18000},
      {west->get(), "CET", INT64_MAX, std::nullopt},
  };
  for (const auto& c : offset_of)
    EXPECT_EQ(c.zone->OffsetOf(c.abbrev, c.local), c.offset) << c.zone->name() << " " << c.abbrev << " " << c.local;
  // Written there: in UTC where the zone's offset would pass the end.
  struct Text {
    const TimeZone* zone;
    int64_t utc;
    const char* text;
  } texts[] = {
      {nullptr, INT64_MIN, "-292277022657-01-27 08:29:52 UTC +00:00"},
      {west->get(), INT64_MIN, "-292277022657-01-27 08:29:52 UTC +00:00"},
      {east->get(), INT64_MIN, "-292277022657-01-27 09:29:52 XST +01:00"},
      {nullptr, INT64_MAX, "292277026596-12-04 15:30:07 UTC +00:00"},
      {east->get(), INT64_MAX, "292277026596-12-04 15:30:07 UTC +00:00"},
      {west->get(), INT64_MAX, "292277026596-12-04 10:30:07 EST -05:00"},
  };
  for (const auto& c : texts)
    EXPECT_EQ(FormatLayout(Timestamp{c.utc, 0}, "2006-01-02 15:04:05 MST -07:00", c.zone), c.text) << c.utc;
}

TEST(TimeZoneTest, PosixRules) {
  using Kind = TimeZone::Rule::Day::Kind;
  auto r = TimeZone::Rule::Parse("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->std_name, "CET");
  EXPECT_EQ(r->std_offset, 3600);
  EXPECT_EQ(r->dst_name, "CEST");
  EXPECT_EQ(r->dst_offset, 7200);
  EXPECT_EQ(r->start.kind, Kind::kMonthWeekDay);
  EXPECT_EQ(std::make_tuple(r->start.month, r->start.week, r->start.day, r->start.time),
            std::make_tuple(3, 5, 0, 7200));
  EXPECT_EQ(std::make_tuple(r->end.month, r->end.week, r->end.day, r->end.time), std::make_tuple(10, 5, 0, 10800));

  r = TimeZone::Rule::Parse("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");  // Lord Howe: half an hour of daylight time
  ASSERT_TRUE(r);
  EXPECT_EQ(r->std_name, "+1030");
  EXPECT_EQ(r->std_offset, 37800);
  EXPECT_EQ(r->dst_offset, 39600);

  r = TimeZone::Rule::Parse("<-03>3");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_dst);
  EXPECT_EQ(r->std_offset, -10800);

  r = TimeZone::Rule::Parse("IST-2IDT,M3.4.4/26,M10.5.0");  // a start time past midnight
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start.time, 26 * 3600);

  // Offsets up to the bound of 26 hours, in each form of rule.
  r = TimeZone::Rule::Parse("<+26>-26<-26>26,M3.5.0,M10.5.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::make_pair(r->std_offset, r->dst_offset), std::make_pair(93600, -93600));
  r = TimeZone::Rule::Parse("XST-26");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->std_offset, 93600);

  for (const char* bad :
       {"", "AB-1", "CET", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.0,M10.5.0/200",
        "CET-1CEST,M3.5.0,M10.5.0 ", "<>1", "CET-1:5",
        // Past the bound: no daylight time, no dates, or both.
        "XST-167", "XST167", "XST-26:00:01", "XST-26XDT", "XST-1XDT-27", "XST27XDT", "XST-1XDT-27,M3.5.0,M10.5.0"})
    EXPECT_FALSE(TimeZone::Rule::Parse(bad)) << bad;
}

}  // namespace
}  // namespace vql
