// Built-ins that read files, draw random values, honour time zones or name
// columns: hash() of a file, parse_csv(), rand(), uuid(), TZ and PARSE_TZ,
// and the names of unaliased columns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/run_text.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace vql {
namespace {

using testvql::Outcome;
using testvql::RunText;

std::vector<nlohmann::ordered_json> Parsed(const Outcome& o) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& r : o.rows) out.push_back(nlohmann::ordered_json::parse(r));
  return out;
}

// The reasons of the "Query function failed" lines of `function`.
std::vector<std::string> Failures(const testsupport::LogCapture& logs, const std::string& function) {
  std::vector<std::string> out;
  for (const auto& e : logs.With("Query function failed"))
    if (e.value("function", "") == function) out.push_back(e.value("error", ""));
  return out;
}

TEST(ColumnNameTest, UnaliasedColumnsAreNamedCanonicallyAndReachableByThatName) {
  auto o = RunText("SELECT upcase(string='Hello'), typeof( x = 1 ), count(), 1+2 FROM scope()");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(o.rows[0], R"j({"upcase(string=\"Hello\")":"HELLO","typeof(x=1)":"int64","count()":1,"1 + 2":3})j");
  // WHERE and ORDER BY reach such a column by its name in back-ticks.
  o = RunText(
      "SELECT upcase(string=_value) FROM foreach(row=['b', 'c', 'a']) WHERE `upcase(string=_value)` != 'C' "
      "ORDER BY `upcase(string=_value)`");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows,
            (std::vector<std::string>{R"j({"upcase(string=_value)":"A"})j", R"j({"upcase(string=_value)":"B"})j"}));
}

TEST(RandomTest, RandStaysInItsRangeAndCoversIt) {
  auto o = RunText(
      "SELECT rand(range=7) AS R, rand() AS Any, rand(range=-3) AS Neg, rand(range=1) AS One "
      "FROM range(end=2000)");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.rows.size(), 2000u);
  std::set<int64_t> seen;
  std::set<int64_t> wide;
  for (const auto& r : Parsed(o)) {
    ASSERT_TRUE(r["R"].is_number_integer()) << r.dump();
    int64_t v = r["R"].get<int64_t>();
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
    seen.insert(v);
    for (const char* k : {"Any", "Neg"}) {
      ASSERT_TRUE(r[k].is_number_integer()) << r.dump();
      EXPECT_GE(r[k].get<int64_t>(), 0);
      wide.insert(r[k].get<int64_t>());
    }
    EXPECT_EQ(r["One"], 0);
  }
  // 2000 draws of 7 values miss one with a chance of about 1e-133.
  EXPECT_EQ(seen.size(), 7u);
  // Without a range the draws spread over int64: 4000 of them all distinct.
  EXPECT_EQ(wide.size(), 4000u);
  EXPECT_GT(*wide.rbegin(), int64_t{1} << 60);
}

TEST(RandomTest, UuidIsARandomVersionFourUuid) {
  auto o = RunText("SELECT uuid() AS U FROM range(end=500)");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.rows.size(), 500u);
  std::set<std::string> seen;
  for (const auto& r : Parsed(o)) {
    std::string u = r["U"].get<std::string>();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t i = 0; i < u.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(u[i], '-') << u;
      } else {
        EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;                                          // version 4
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // variant 10xx
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 500u);
}

class FileFunctionsTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

// MD5, SHA-1 and SHA-256 of "abc".
constexpr const char* kAbcDigests =
    R"j({"MD5":"900150983cd24fb0d6963f7d28e17f72","SHA1":"a9993e364706816aba3e25717850c26c9cd0d89d",)j"
    R"j("SHA256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})j";

TEST_F(FileFunctionsTest, HashReadsTheNamedFileUnlessTheAccessorIsData) {
  const std::string file = dir_.Write("abc.txt", "abc");
  struct Case {
    std::string query;
    std::string row;
  } cases[] = {
      {"SELECT hash(path='" + file + "') AS H FROM scope()", std::string(R"j({"H":)j") + kAbcDigests + "}"},
      {"SELECT hash(path='" + file + "', accessor='file') AS H FROM scope()",
       std::string(R"j({"H":)j") + kAbcDigests + "}"},
      {"SELECT hash(path='" + file + "', accessor='auto', hashselect=['sha1']) AS H FROM scope()",
       R"j({"H":{"SHA1":"a9993e364706816aba3e25717850c26c9cd0d89d"}})j"},
      // With accessor "data" the path is the data itself.
      {"SELECT hash(path='abc', accessor='data') AS H FROM scope()", std::string(R"j({"H":)j") + kAbcDigests + "}"},
      {"SELECT hash(path='" + dir_.Write("empty", "") + "', hashselect='MD5') AS H FROM scope()",
       R"j({"H":{"MD5":"d41d8cd98f00b204e9800998ecf8427e"}})j"},
  };
  for (const auto& c : cases) {
    auto o = RunText(c.query);
    EXPECT_EQ(o.error, "") << c.query;
    EXPECT_EQ(o.rows, std::vector<std::string>{c.row}) << c.query;
  }
}

// procfs reports a size of 0 for /proc/version: its digests are those of
// its bytes (here as copied into a regular file), not of an empty file.
TEST_F(FileFunctionsTest, HashReadsAFileWhoseSizeReadsAsZeroToItsEnd) {
  std::ifstream in("/proc/version", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  const std::string copy = dir_.Write("version", bytes);
  auto proc = RunText("SELECT hash(path='/proc/version') AS H FROM scope()");
  auto regular = RunText("SELECT hash(path='" + copy + "') AS H FROM scope()");
  EXPECT_EQ(proc.error, "");
  ASSERT_EQ(regular.rows.size(), 1u);
  EXPECT_EQ(proc.rows, regular.rows);
  EXPECT_EQ(regular.rows[0].find("d41d8cd98f00b204e9800998ecf8427e"), std::string::npos) << regular.rows[0];
}

// A file that cannot be hashed gives null and one log line naming why; a
// FIFO with no writer is refused at once, never waited on.
TEST_F(FileFunctionsTest, HashOfWhatIsNoReadableFileIsNullAndLogged) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir_.File("missing");
  struct Case {
    std::string path;
    std::string accessor;
    std::string why;
  } cases[] = {
      {fifo, "", fifo + ": path is not a regular file"},
      {dir_.path(), "file", dir_.path() + ": path is a directory"},
      {missing, "", "open " + missing + ": No such file or directory"},
      {"", "", "no path given"},
      {"abc", "ntfs", "unknown accessor \"ntfs\""},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    std::string q = "SELECT hash(path='" + c.path + "', accessor='" + c.accessor + "') AS H FROM scope()";
    auto o = RunText(q);
    EXPECT_EQ(o.error, "") << q;
    EXPECT_EQ(o.rows, std::vector<std::string>{R"j({"H":null})j"}) << q;
    EXPECT_EQ(Failures(*logs, "hash"), std::vector<std::string>{c.why}) << q;
  }
}

// A read of /proc/kmsg would take the kernel's log from klogd or rsyslog:
// hash() refuses it before any read, saying why.
TEST_F(FileFunctionsTest, HashRefusesAFileWhoseReadingTakesOtherReadersData) {
  {
    // Opening takes CAP_SYSLOG and reads nothing.
    int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "cannot open /proc/kmsg";
    ::close(fd);
  }
  auto logs = testsupport::LogCapture::Install();
  auto o = RunText("SELECT hash(path='/proc/kmsg') AS H FROM scope()");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows, std::vector<std::string>{R"j({"H":null})j"});
  EXPECT_EQ(Failures(*logs, "hash"),
            std::vector<std::string>{"/proc/kmsg: reading the file could take data from other readers of the host"});
}

TEST_F(FileFunctionsTest, ParseCsvGivesARowPerRecordUnderTheHeader) {
  struct Case {
    const char* name;
    std::string csv;  // as the query's string literal writes it
    std::vector<std::string> rows;
  } cases[] = {
      {"quoting",
       R"j(Name,Size,Note\r\nfoo,1,\"a, \"\"q\"\"\nnext\"\r\nbar,,plain\r\n)j",
       {R"j({"Name":"foo","Size":"1","Note":"a, \"q\"\nnext"})j", R"j({"Name":"bar","Size":"","Note":"plain"})j"}},
      {"LF ends, no last line end", R"j(a,b\n1,2\n3,4)j", {R"j({"a":"1","b":"2"})j", R"j({"a":"3","b":"4"})j"}},
      {"short and long records",
       R"j(a,b,c\n1\n1,2,3,4,5\n)j",
       {R"j({"a":"1","b":null,"c":null})j", R"j({"a":"1","b":"2","c":"3","_4":"4","_5":"5"})j"}},
      {"names kept apart", R"j(a,a,,_3\n1,2,3,4,5\n)j", {R"j({"a":"1","a_2":"2","":"3","_3":"4","_5":"5"})j"}},
      {"names kept apart from the header's own suffixed names",
       R"j(a,a,a_2,a,a_2,a_3,,,_2\n1,2,3,4,5,6,7,8,9,10\n)j",
       {R"j({"a":"1","a_2":"2","a_2_2":"3","a_3":"4","a_2_3":"5","a_3_2":"6","":"7","_2":"8","_2_2":"9","_10":"10"})j"}},
      {"a suffixed name before the one it repeats",
       R"j(a,a_2,a,a\n1,2,3,4\n)j",
       {R"j({"a":"1","a_2":"2","a_3":"3","a_4":"4"})j"}},
      {"blank lines skipped, quoted empty kept", R"j(a\n\n\r\n1\n\"\"\n)j", {R"j({"a":"1"})j", R"j({"a":""})j"}},
      {"a byte order mark and lone CRs",
       R"j(\xEF\xBB\xBFa,b\n1\r2,\"x\"\n3\r,4\r\r\n)j",
       {R"j({"a":"1\r2","b":"x"})j", R"j({"a":"3\r","b":"4\r"})j"}},
      {"header only", R"j(a,b\n)j", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    std::string q = "SELECT * FROM parse_csv(filename=\"" + c.csv + "\", accessor='data')";
    auto o = RunText(q);
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.rows, c.rows) << c.name;
  }
  // As a server binds a csv parameter: a LET of its rows.
  auto o = RunText(
      "LET Text <= '''Host,Port\nweb,80\ndb,5432\n''' "
      "LET Param <= SELECT * FROM parse_csv(filename=Text, accessor='data') "
      "SELECT Host, int(int=Port) AS Port FROM Param");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows, (std::vector<std::string>{R"j({"Host":"web","Port":80})j", R"j({"Host":"db","Port":5432})j"}));
}

TEST_F(FileFunctionsTest, ParseCsvStreamsAFile) {
  std::string csv = "N,Text\n";
  for (int i = 0; i < 5000; ++i) csv += std::to_string(i) + ",\"line " + std::to_string(i) + "\nwith, comma\"\r\n";
  const std::string file = dir_.Write("big.csv", csv);
  for (const char* accessor : {"", ", accessor='file'", ", accessor='auto'"}) {
    auto o = RunText("SELECT * FROM parse_csv(filename='" + file + "'" + accessor + ")");
    EXPECT_EQ(o.error, "");
    ASSERT_EQ(o.rows.size(), 5000u) << accessor;
    EXPECT_EQ(o.rows[0], R"j({"N":"0","Text":"line 0\nwith, comma"})j");
    EXPECT_EQ(o.rows[4999], R"j({"N":"4999","Text":"line 4999\nwith, comma"})j");
  }
  // LIMIT stops the reading.
  auto o = RunText("SELECT N FROM parse_csv(filename='" + file + "') LIMIT 2");
  EXPECT_EQ(o.rows, (std::vector<std::string>{R"j({"N":"0"})j", R"j({"N":"1"})j"}));

  // The file is read 64 KiB at a time: a CRLF and a doubled quote split
  // between two reads still read as one.
  std::string split = "a,b\nx," + std::string(65529, 'p') + "\r\n";
  ASSERT_EQ(split.size(), 65537u);
  ASSERT_EQ(split[65535], '\r');
  split += "y,\"" + std::string(65531, 'q') + "\"\"z\"\r\n";
  ASSERT_EQ(split.substr(131071, 2), "\"\"");
  o = RunText("SELECT len(list=b) AS L, b[-3:] AS T FROM parse_csv(filename='" + dir_.Write("split.csv", split) + "')");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows, (std::vector<std::string>{R"j({"L":65529,"T":"ppp"})j", R"j({"L":65533,"T":"q\"z"})j"}));
}

// Bad input ends the rows with one log line: those before it stay, and the
// query goes on to its next statement.
TEST_F(FileFunctionsTest, ParseCsvOfBadInputLogsAndGivesNoFurtherRows) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir_.File("missing.csv");
  const std::string open_quote = dir_.Write("open.csv", "a\n1\n\"2\n3\n");
  struct Case {
    std::string args;
    std::vector<std::string> rows;
    std::string why;
  } cases[] = {
      {"filename='a\\n1\\n\"2\\n3', accessor='data'", {R"j({"a":"1"})j"}, "unterminated quoted field from line 3"},
      {"filename='a,b\\n\"1\"x,2\\n3,4', accessor='data'", {}, "line 2: text after a closing quote"},
      {"filename='a\\n\"1\"\\r2\\n', accessor='data'", {}, "line 2: text after a closing quote"},
      {"filename='" + open_quote + "'", {R"j({"a":"1"})j"}, open_quote + ": unterminated quoted field from line 3"},
      {"filename='" + fifo + "'", {}, "open " + fifo + ": not a regular file"},
      {"filename='" + dir_.path() + "', accessor='file'", {}, "open " + dir_.path() + ": not a regular file"},
      {"filename='" + missing + "'", {}, "open " + missing + ": No such file or directory"},
      {"filename='a', accessor='ntfs'", {}, "unknown accessor \"ntfs\""},
      {"accessor='file'", {}, "no file name given"},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    std::string q = "SELECT * FROM parse_csv(" + c.args + ") SELECT 'next' AS N FROM scope()";
    auto o = RunText(q);
    EXPECT_EQ(o.error, "") << q;
    std::vector<std::string> want = c.rows;
    want.push_back(R"j({"N":"next"})j");
    EXPECT_EQ(o.rows, want) << q;
    EXPECT_EQ(Failures(*logs, "parse_csv"), std::vector<std::string>{c.why}) << q;
    EXPECT_EQ(logs->Count("Symbol parse_csv not found"), 0u);
  }
}

// What a record takes while it is read counts against the query's memory:
// the buffer of the field being read, which grows by doubling, and at each
// growth the old buffer beside the new one (a field of 2.5 MiB takes 2 MiB
// and 4 MiB while it grows past 2 MiB). One endless field ends the query
// at its budget.
TEST_F(FileFunctionsTest, ParseCsvOfALongFieldEndsAtTheMemoryBudget) {
  constexpr size_t kKiB = 1024;
  struct Case {
    size_t bytes;
    bool quoted;
    bool closed;
    std::vector<std::string> rows;
    std::string error;
  } cases[] = {
      {1536 * kKiB, true, true, {R"j({"L":1572864})j"}, ""},
      {1536 * kKiB, false, true, {R"j({"L":1572864})j"}, ""},
      {2560 * kKiB, true, true, {}, "query memory limit of 4 MiB reached"},
      {2560 * kKiB, false, true, {}, "query memory limit of 4 MiB reached"},
      {8192 * kKiB, true, false, {}, "query memory limit of 4 MiB reached"},
      {8192 * kKiB, false, false, {}, "query memory limit of 4 MiB reached"},
  };
  for (const auto& c : cases) {
    std::string quote = c.quoted ? "\"" : "";
    std::string csv = "a\n" + quote + std::string(c.bytes, 'x') + (c.closed ? quote + "\n" : "");
    const std::string file = dir_.Write("long.csv", csv);
    Limits limits;
    limits.max_memory = 4 << 20;
    auto o = RunText("SELECT len(list=a) AS L FROM parse_csv(filename='" + file + "')", limits);
    EXPECT_EQ(o.error, c.error) << c.bytes << (c.quoted ? " quoted" : "");
    EXPECT_EQ(o.rows, c.rows) << c.bytes << (c.quoted ? " quoted" : "");
  }
}

// TZ and PARSE_TZ: times are written as the wall clock of TZ shows them
// and date texts without an offset are read in PARSE_TZ; unset, they are
// UTC, quietly.
TEST(TimeZoneSettingTest, TimestampFormatWritesInTZ) {
  const std::string layout = "'2006-01-02 15:04:05 MST -0700 Z07:00 -07'";
  struct Case {
    std::string lets;
    int64_t epoch;
    std::string format;
    std::string text;
  } cases[] = {
      {"LET TZ = 'Europe/Paris'", 1711846799, layout, "2024-03-31 01:59:59 CET +0100 +01:00 +01"},
      {"LET TZ = 'Europe/Paris'", 1711846800, layout, "2024-03-31 03:00:00 CEST +0200 +02:00 +02"},
      {"LET TZ <= 'America/New_York'", 1730613599, "'RFC3339'", "2024-11-03T01:59:59-04:00"},
      {"LET TZ <= 'America/New_York'", 1730613600, "'RFC3339'", "2024-11-03T01:00:00-05:00"},
      {"LET TZ = 'Australia/Sydney'", 1712419199, "'RFC1123'", "Sun, 07 Apr 2024 02:59:59 AEDT"},
      {"LET TZ = 'Australia/Sydney'", 1712419200, "'RFC1123Z'", "Sun, 07 Apr 2024 02:00:00 +1000"},
      {"LET TZ = 'Asia/Kolkata'", 0, "'15:04 -07:00:00 Z070000'", "05:30 +05:30:00 +053000"},
      {"LET TZ = 'America/Sao_Paulo'", 4118126400, layout, "2100-07-01 09:00:00 -03 -0300 -03:00 -03"},
      {"LET TZ = 'UTC'", 0, layout, "1970-01-01 00:00:00 UTC +0000 Z +00"},
      {"", 0, layout, "1970-01-01 00:00:00 UTC +0000 Z +00"},
      {"LET TZ = ''", 0, "'RFC3339'", "1970-01-01T00:00:00Z"},
      // The format defaults to RFC 3339.
      {"LET TZ = 'Europe/Paris'", 1711846800, "", "2024-03-31T03:00:00+02:00"},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    std::string q = c.lets + " SELECT timestamp_format(time=" + std::to_string(c.epoch) +
                    (c.format.empty() ? "" : ", format=" + c.format) + ") AS T FROM scope()";
    auto o = RunText(q);
    EXPECT_EQ(o.error, "") << q;
    EXPECT_EQ(o.rows, std::vector<std::string>{R"j({"T":")j" + c.text + R"j("})j"}) << q;
    EXPECT_EQ(logs->Size(), 0u) << q << ": " << (logs->Size() ? logs->Lines()[0] : "");
  }
}

// A right/ zone (its times count leap seconds) writes with the zone's
// offset and abbreviation, as the zone without right/ does away from its
// changes.
TEST(TimeZoneSettingTest, ARightZoneWritesWithItsOffsets) {
  if (access("/usr/share/zoneinfo/right/Europe/Paris", R_OK) != 0) GTEST_SKIP() << "no right/ zones (tzdata)";
  auto logs = testsupport::LogCapture::Install();
  auto o = RunText(
      "LET TZ = 'right/Europe/Paris' "
      "SELECT timestamp_format(time=timestamp(epoch=1700000000), format='15:04:05 MST') AS T FROM scope()");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows, std::vector<std::string>{R"j({"T":"23:13:20 CET"})j"});
  EXPECT_EQ(logs->Size(), 0u) << (logs->Size() ? logs->Lines()[0] : "");
}

TEST(TimeZoneSettingTest, TimestampReadsTextsWithoutAnOffsetInParseTZ) {
  struct Case {
    std::string lets;
    std::string call;
    std::string time;
  } cases[] = {
      {"LET PARSE_TZ = 'America/New_York'", "timestamp(string='2024-07-01 12:00:00')", "2024-07-01T16:00:00Z"},
      {"LET PARSE_TZ = 'America/New_York'", "timestamp(epoch='2024-01-15T12:00:00')", "2024-01-15T17:00:00Z"},
      // Southern summer.
      {"LET PARSE_TZ = 'Australia/Sydney'", "timestamp(string='2024-01-15 12:00')", "2024-01-15T01:00:00Z"},
      {"LET PARSE_TZ = 'Australia/Sydney'", "timestamp(string='2024-07-15 12:00')", "2024-07-15T02:00:00Z"},
      // A time the change of clocks skips, and one it repeats.
      {"LET PARSE_TZ = 'Europe/Paris'", "timestamp(string='2024-03-31 02:30:00')", "2024-03-31T01:30:00Z"},
      {"LET PARSE_TZ = 'Europe/Paris'", "timestamp(string='2024-10-27 02:30:00')", "2024-10-27T01:30:00Z"},
      {"LET PARSE_TZ = 'Europe/Paris'", "timestamp(string='31/03/2024 04:00', format='02/01/2006 15:04')",
       "2024-03-31T02:00:00Z"},
      // A text with its own offset or zone keeps it.
      {"LET PARSE_TZ = 'Europe/Paris'", "timestamp(string='2024-07-01T12:00:00+05:00')", "2024-07-01T07:00:00Z"},
      {"LET PARSE_TZ = 'Europe/Paris'", "timestamp(string='2024-07-01T12:00:00Z')", "2024-07-01T12:00:00Z"},
      {"LET PARSE_TZ = 'America/New_York'", "timestamp(string='Mon, 01 Jul 2024 12:00:00 EDT')",
       "2024-07-01T16:00:00Z"},
      {"LET PARSE_TZ = 'America/New_York'", "timestamp(string='Mon, 01 Jul 2024 12:00:00 GMT')",
       "2024-07-01T12:00:00Z"},
      // Unset: UTC. A number is epoch seconds whatever the zone.
      {"", "timestamp(string='2024-07-01 12:00:00')", "2024-07-01T12:00:00Z"},
      {"LET PARSE_TZ = 'Europe/Paris'", "timestamp(epoch='1719835200')", "2024-07-01T12:00:00Z"},
      // TZ is for writing; PARSE_TZ for reading, in timestamp_format too.
      {"LET TZ = 'Europe/Paris'", "timestamp(string='2024-07-01 12:00:00')", "2024-07-01T12:00:00Z"},
      {"LET PARSE_TZ = 'Europe/Paris' LET TZ = 'America/New_York'",
       "timestamp_format(time='2024-07-01 12:00:00', format='15:04 MST')", "06:00 EDT"},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    std::string q = c.lets + " SELECT " + c.call + " AS T FROM scope()";
    auto o = RunText(q);
    EXPECT_EQ(o.error, "") << q;
    EXPECT_EQ(o.rows, std::vector<std::string>{R"j({"T":")j" + c.time + R"j("})j"}) << q;
    EXPECT_EQ(logs->Size(), 0u) << q << ": " << (logs->Size() ? logs->Lines()[0] : "");
  }
}

// A name that is no zone gives UTC and one log line per query, however
// many rows meet it.
TEST(TimeZoneSettingTest, AnUnknownZoneIsUTCAndLoggedOnce) {
  auto logs = testsupport::LogCapture::Install();
  auto o = RunText(
      "LET TZ = 'Mars/Olympus' LET PARSE_TZ = '../../etc/passwd' "
      "SELECT timestamp_format(time=_value, format='15:04 MST') AS T, "
      "timestamp(string='1970-01-01 00:00:0' + str(str=_value)) AS P FROM range(end=3)");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.rows, (std::vector<std::string>{R"j({"T":"00:00 UTC","P":"1970-01-01T00:00:00Z"})j",
                                              R"j({"T":"00:00 UTC","P":"1970-01-01T00:00:01Z"})j",
                                              R"j({"T":"00:00 UTC","P":"1970-01-01T00:00:02Z"})j"}));
  EXPECT_EQ(Failures(*logs, "timestamp_format"),
            std::vector<std::string>{"TZ: no time zone \"Mars/Olympus\": open /usr/share/zoneinfo/Mars/Olympus: No "
                                     "such file or directory; using UTC"});
  EXPECT_EQ(Failures(*logs, "timestamp"),
            std::vector<std::string>{"PARSE_TZ: \"../../etc/passwd\" is no time zone name; using UTC"});
  EXPECT_EQ(logs->Size(), 2u);
}

TEST(VersionTest, KnowsTheNewBuiltins) {
  auto o = RunText(
      "SELECT version(function='rand') AS R, version(function='uuid') AS U, "
      "version(plugin='parse_csv') AS P, version(function='parse_csv') AS Fn FROM scope()");
  EXPECT_EQ(o.rows, std::vector<std::string>{R"j({"R":1,"U":1,"P":1,"Fn":null})j"});
}

}  // namespace
}  // namespace vql
