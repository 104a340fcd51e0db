#include "libaudit/auparse/message.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/text/time.h"
#include "libaudit/auparse/enrich.h"

namespace auparse {
namespace {

std::unique_ptr<AuditMessage> MustParse(uint16_t type, std::string_view text) {
  auto r = Parse(type, text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

TEST(Header, ParsesTimeSerialAndData) {
  struct Case {
    std::string text;
    int64_t ns;
    uint32_t serial;
    bool has_data;
  } cases[] = {
      {"audit(1490137971.011:50406): pid=1", 1490137971011000000, 50406, true},
      {"  audit(1490137971.011:50406): pid=1 \n", 1490137971011000000, 50406, true},
      {"audit(1490137971.011:50406)", 1490137971011000000, 50406, false},
      {"audit(1.5:7)", 1005000000, 7, false},
      {"audit(1.5:4294967295) x=1", 1005000000, 4294967295u, true},
      {"audit(-1.000:1): a=b", -1000000000, 1, true},
  };
  for (const auto& c : cases) {
    auto m = MustParse(1300, c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->Timestamp.time_since_epoch().count(), c.ns) << c.text;
    EXPECT_EQ(m->Sequence, c.serial) << c.text;
    EXPECT_EQ(m->OffsetForTest() >= 0, c.has_data) << c.text;
    EXPECT_EQ(m->RawData.front(), 'a');
    EXPECT_NE(m->RawData.back(), '\n');
  }
  EXPECT_EQ(text::FormatRfc3339Millis(MustParse(1300, "audit(1490137971.011:50406): pid=1")->Timestamp),
            "2017-03-21T23:12:51.011Z");
}

TEST(Header, AnOwnedTextIsKeptWithoutACopyAndParsesAlike) {
  const std::string record =
      "audit(1490137971.011:50406): arch=c000003e syscall=59 success=yes exit=0 items=2 ppid=3100 pid=4242 "
      "comm=\"true\" exe=\"/usr/bin/true\"";
  for (const std::string& text : {record, "  " + record + " \n", std::string("audit(1.5:7)")}) {
    SCOPED_TRACE(text);
    auto viewed = Parse(1300, std::string_view(text));
    ASSERT_TRUE(viewed.ok());
    std::string owned = text;
    const char* buffer = owned.data();
    const bool heap = owned.size() >= 16;  // a short text lives in the string itself
    auto moved = ParseOwned(1300, std::move(owned));
    ASSERT_TRUE(moved.ok());
    if (heap && text.front() == 'a') {
      EXPECT_EQ((*moved)->RawData.data(), buffer) << "the text was copied";
    }
    EXPECT_EQ((*moved)->RawData, (*viewed)->RawData);
    EXPECT_EQ((*moved)->Sequence, (*viewed)->Sequence);
    EXPECT_EQ((*moved)->Timestamp, (*viewed)->Timestamp);
    EXPECT_EQ((*moved)->OffsetForTest(), (*viewed)->OffsetForTest());
    auto a = (*moved)->Data(), b = (*viewed)->Data();
    ASSERT_EQ(a.ok(), b.ok());
    if (a.ok()) {
      EXPECT_EQ((*a)->Get("exe"), (*b)->Get("exe"));
    }
  }
  std::string bad = "audit(1.1:)";
  auto r = ParseOwned(1300, std::move(bad));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrInvalidHeader()));
}

TEST(Header, Invalid) {
  for (std::string text : {"", "audit", "audit(1490137971", "audit(1490137971.011", "audit(1490137971.011:5",
                           "audit(x.011:5)", "audit(1.y:5)", "audit(1.1:-5)", "audit(1.1:4294967296)", "audit(.1:5)",
                           "audit(1.1:)", "audit(99999999999999999999.1:5)", "audit(9223372036.854775807:1)"}) {
    auto r = Parse(1300, text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().Is(ErrInvalidHeader())) << text;
    EXPECT_EQ(r.error().message(), "invalid audit message header");
  }
}

TEST(Data, NoDataIsCachedError) {
  auto m = MustParse(1300, "audit(1490137971.011:50406)");
  auto d1 = m->Data();
  ASSERT_FALSE(d1.ok());
  EXPECT_EQ(d1.error().message(), "message has no data content");
  auto d2 = m->Data();
  EXPECT_TRUE(d2.error() == d1.error());  // same cached error object
}

struct FieldCase {
  const char* name;
  uint16_t type;
  std::string text;
  std::map<std::string, std::string> want;  // must be present with these values
  std::vector<std::string> absent;
  std::vector<std::string> tags;
};

void CheckCase(const FieldCase& c) {
  auto m = MustParse(c.type, c.text);
  ASSERT_TRUE(m);
  auto d = m->Data();
  ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
  const FieldMap& f = **d;
  for (const auto& [k, v] : c.want) EXPECT_EQ(f.Get(k).value_or("<absent>"), v) << c.name << " key " << k;
  for (const auto& k : c.absent) EXPECT_FALSE(f.Contains(k)) << c.name << " key " << k << "=" << *f.Get(k);
  std::vector<std::string> tags;
  for (auto t : m->Tags()) tags.emplace_back(t);
  EXPECT_EQ(tags, c.tags) << c.name;
}

TEST(Data, Enrichment) {
  const FieldCase cases[] = {
      {"plain", 1305, "audit(1490137971.011:50406): pid=1", {{"pid", "1"}}, {}, {}},
      {"unset ids",
       1300 + 5,
       "audit(1.1:1): auid=4294967295 ses=-1 uid=4294967295 old-auid=-1",
       {{"auid", "unset"}, {"ses", "unset"}, {"uid", "4294967295"}, {"old-auid", "unset"}},
       {},
       {}},
      {"success yes", 1305, "audit(1.1:1): success=yes", {{"result", "success"}}, {"success"}, {}},
      {"res 0 fails", 1305, "audit(1.1:1): res=0", {{"result", "fail"}}, {"res"}, {}},
      {"res SUCCESS", 1305, "audit(1.1:1): res=SUCCESS", {{"result", "success"}}, {"res"}, {}},
      {"res 1", 1305, "audit(1.1:1): res=1", {{"result", "success"}}, {}, {}},
      {"success preferred over res",
       1305,
       "audit(1.1:1): res=yes success=no",
       {{"result", "fail"}, {"res", "yes"}},
       {"success"},
       {}},
      {"exit errno", 1305, "audit(1.1:1): exit=-13", {{"exit", "EACCES"}}, {}, {}},
      {"exit unnamed", 1305, "audit(1.1:1): exit=-200", {{"exit", "-200"}}, {}, {}},
      {"exit positive", 1305, "audit(1.1:1): exit=3", {{"exit", "3"}}, {}, {}},
      {"exit enoent", 1305, "audit(1.1:1): exit=-2", {{"exit", "ENOENT"}}, {}, {}},
      {"quoted key", 1305, "audit(1.1:1): key=\"power_abuse\"", {}, {"key"}, {"power_abuse"}},
      {"hex keys", 1305, "audit(1.1:1): key=6F6E650174776F", {}, {"key"}, {"one", "two"}},
      {"key with =", 1305, "audit(1.1:1): key=\"a=b=c\"", {}, {"key"}, {"b=c"}},
      {"null key", 1305, "audit(1.1:1): key=(null)", {}, {"key"}, {}},
      {"subj",
       1305,
       "audit(1.1:1): subj=system_u:system_r:sshd_t:s0-s0:c0.c1023",
       {{"subj_user", "system_u"},
        {"subj_role", "system_r"},
        {"subj_domain", "sshd_t"},
        {"subj_level", "s0-s0"},
        {"subj_category", "c0.c1023"}},
       {"subj"},
       {}},
      {"subj extra colons stay in category",
       1305,
       "audit(1.1:1): subj=a:b:c:d:e:f",
       {{"subj_category", "e:f"}},
       {"subj"},
       {}},
      {"subj without colon",
       1305,
       "audit(1.1:1): subj=unconfined",
       {{"subj_user", "unconfined"}},
       {"subj", "subj_role"},
       {}},
      {"dropped values",
       1305,
       "audit(1.1:1): a=(null) b=? c=?, d=?x e=\"\" f=ok",
       {{"d", "?x"}, {"f", "ok"}},
       {"a", "b", "c", "e"},
       {}},
      {"msg pairs merged",
       1112,
       "audit(1.1:1): pid=5 msg='op=login acct=\"root\" res=success'",
       {{"pid", "5"}, {"op", "login"}, {"acct", "root"}, {"result", "success"}},
       {"msg", "res"},
       {}},
      {"later duplicate wins", 1305, "audit(1.1:1): a=1 a=2", {{"a", "2"}}, {}, {}},
      {"cwd hex", 1307, "audit(1.1:1): cwd=2F746D70", {{"cwd", "/tmp"}}, {}, {}},
      {"cwd quoted not decoded", 1307, "audit(1.1:1): cwd=\"2F746D70\"", {{"cwd", "2F746D70"}}, {}, {}},
      {"lower hex not decoded", 1307, "audit(1.1:1): cwd=2f746d70", {{"cwd", "2f746d70"}}, {}, {}},
      {"odd hex not decoded", 1307, "audit(1.1:1): cwd=2F746D7", {{"cwd", "2F746D7"}}, {}, {}},
      {"syscall x86_64",
       1300,
       "audit(1.1:1): arch=c000003e syscall=59 exe=\"/bin/ls\"",
       {{"arch", "x86_64"}, {"syscall", "execve"}, {"exe", "/bin/ls"}},
       {},
       {}},
      {"syscall arm",
       1300,
       "audit(1.1:1): arch=40000028 syscall=11 exe=\"/bin/ls\"",
       {{"arch", "arm"}, {"syscall", "execve"}},
       {},
       {}},
      {"syscall aarch64 59",
       1300,
       "audit(1.1:1): arch=c00000b7 syscall=59 exe=2F62696E2F7368",
       {{"arch", "aarch64"}, {"syscall", "pipe2"}, {"exe", "/bin/sh"}},
       {},
       {}},
      {"unknown arch",
       1300,
       "audit(1.1:1): arch=12345678 syscall=59 exe=\"/x\"",
       {{"arch", "unknown[12345678]"}, {"syscall", "59"}},
       {},
       {}},
      {"mips has no table",
       1300,
       "audit(1.1:1): arch=8 syscall=59 exe=\"/x\"",
       {{"arch", "mips"}, {"syscall", "59"}},
       {},
       {}},
      {"seccomp",
       1326,
       "audit(1.1:1): sig=31 arch=c000003e syscall=1 exe=\"/x\"",
       {{"sig", "SIGSYS"}, {"syscall", "write"}},
       {},
       {}},
      {"path",
       1302,
       "audit(1.1:1): name=2F6574632F706173737764 obj=system_u:object_r:etc_t:s0",
       {{"name", "/etc/passwd"}, {"obj_user", "system_u"}, {"obj_level", "s0"}},
       {"obj"},
       {}},
      {"proctitle", 1327, "audit(1.1:1): proctitle=2F62696E2F7368002D63", {{"proctitle", "/bin/sh -c"}}, {}, {}},
      {"proctitle trailing nul", 1327, "audit(1.1:1): proctitle=6C7300", {{"proctitle", "ls "}}, {}, {}},
      {"user_login acct", 1112, "audit(1.1:1): acct=726F6F74", {{"acct", "root"}}, {}, {}},
      {"user_cmd", 1123, "audit(1.1:1): cmd=6C73202D6C", {{"cmd", "ls -l"}}, {}, {}},
      {"tty", 1319, "audit(1.1:1): data=6C730D", {{"data", "ls\r"}}, {}, {}},
      {"ipv4",
       1306,
       "audit(1.1:1): saddr=02000050C0A800010000000000000000",
       {{"family", "ipv4"}, {"addr", "192.168.0.1"}, {"port", "80"}},
       {"saddr"},
       {}},
      {"ipv4 bad pair counts 0", 1306, "audit(1.1:1): saddr=02000050C0A8ZZ01", {{"addr", "192.168.0.1"}}, {}, {}},
      {"unix",
       1306,
       "audit(1.1:1): saddr=01002F72756E2F736F636B000000",
       {{"family", "unix"}, {"path", "/run/sock"}},
       {"saddr"},
       {}},
      {"ipv6",
       1306,
       "audit(1.1:1): saddr=0A0001BB0000000020010DB8000000000000000000000001",
       {{"family", "ipv6"}, {"addr", "2001:db8::1"}, {"port", "443"}},
       {"flow", "saddr"},
       {}},
      {"ipv6 flow and mapped",
       1306,
       "audit(1.1:1): saddr=0A00005000000007"
       "00000000000000000000FFFF7F000001",
       {{"addr", "127.0.0.1"}, {"flow", "7"}, {"port", "80"}},
       {},
       {}},
      {"ipv6 any",
       1306,
       "audit(1.1:1): saddr=0A00000000000000"
       "00000000000000000000000000000000",
       {{"addr", "::"}},
       {},
       {}},
      {"netlink",
       1306,
       "audit(1.1:1): saddr=100000000000000000000000",
       {{"family", "netlink"}, {"saddr", "100000000000000000000000"}},
       {},
       {}},
      {"other family", 1306, "audit(1.1:1): saddr=11000300", {{"family", "17"}, {"saddr", "11000300"}}, {}, {}},
      {"execve", 1309, "audit(1.1:1): argc=2 a0=\"ls\" a1=2D6C61", {{"a0", "ls"}, {"a1", "-la"}}, {}, {}},
      {"execve hex cut at nul", 1309, "audit(1.1:1): argc=1 a0=41004243", {{"a0", "A"}}, {}, {}},
      // Empty, "?" and "(null)" arguments are arguments: none leaves a hole.
      {"execve empty and odd arguments",
       1309,
       "audit(1.1:1): argc=6 a0=\"/bin/true\" a1=\"x\" a2=\"\" a3=\"?\" a4=\"(null)\" a5=\"y\"",
       {{"a0", "/bin/true"}, {"a1", "x"}, {"a2", ""}, {"a3", "?"}, {"a4", "(null)"}, {"a5", "y"}},
       {},
       {}},
      // A quoted argument is what lies between its double quotes.
      {"execve quotes and backslashes kept",
       1309,
       "audit(1.1:1): argc=4 a0=\"'\" a1=\"'x'\" a2=\"C:\\\" a3=\"\\\"",
       {{"a0", "'"}, {"a1", "'x'"}, {"a2", "C:\\"}, {"a3", "\\"}},
       {},
       {}},
      // "comm" is hex when it holds a blank, quote or control byte, like "exe".
      {"syscall comm hex",
       1300,
       "audit(1.1:1): arch=c000003e syscall=59 comm=77650A6972 exe=2F746D702F770A69",
       {{"comm", "we\nir"}, {"exe", "/tmp/w\ni"}},
       {},
       {}},
      {"syscall comm quoted",
       1300,
       "audit(1.1:1): arch=c000003e syscall=59 comm=\"ABCD\" exe=\"/x\"",
       {{"comm", "ABCD"}},
       {},
       {}},
      {"login old/new",
       1006,
       "audit(1.1:1): pid=1 uid=0 old auid=4294967295 new auid=1000 old ses=4294967295 new ses=3 res=1",
       {{"old_auid", "4294967295"}, {"new_auid", "1000"}, {"old_ses", "4294967295"}, {"new_ses", "3"}},
       {},
       {}},
      {"user_start hostname",
       1105,
       "audit(1.1:1): pid=1 msg='op=PAM:session_open acct=\"bob\" exe=\"/usr/sbin/sshd\" (hostname=10.0.0.1, "
       "addr=10.0.0.1, terminal=ssh res=success)'",
       {{"hostname", "10.0.0.1,"}, {"addr", "10.0.0.1,"}, {"terminal", "ssh"}, {"result", "success"}},
       {},
       {}},
      {"avc",
       1400,
       "audit(1.1:1): avc:  denied  { read write } for  pid=5 comm=\"x\"",
       {{"seresult", "denied"}, {"seperms", "read,write"}, {"pid", "5"}, {"comm", "x"}},
       {},
       {}},
      {"avc greedy to last brace",
       1400,
       "audit(1.1:1): avc: granted { a } b } for pid=6",
       {{"seresult", "granted"}, {"seperms", "a,},b"}, {"pid", "6"}},
       {},
       {}},
      {"avc without match", 1400, "audit(1.1:1): avc: denied read for pid=7", {{"pid", "7"}}, {"seresult"}, {}},
  };
  for (const auto& c : cases) CheckCase(c);
}

TEST(Data, FailingSteps) {
  struct Case {
    uint16_t type;
    std::string text;
    std::string error;
  } cases[] = {
      {1300, "audit(1.1:1): syscall=59 exe=\"/x\"", "arch key not found"},
      {1300, "audit(1.1:1): arch=zz syscall=59 exe=\"/x\"", "failed to parse arch: parsing \"zz\": invalid syntax"},
      {1300, "audit(1.1:1): arch=c000003e exe=\"/x\"", "syscall key not found"},
      {1300, "audit(1.1:1): arch=c000003e syscall=x exe=\"/x\"",
       "failed to parse syscall: parsing \"x\": invalid syntax"},
      {1300, "audit(1.1:1): arch=c000003e syscall=59", "exe key not found"},
      {1326, "audit(1.1:1): arch=c000003e syscall=59 exe=\"/x\"", "sig key not found"},
      {1326, "audit(1.1:1): sig=x arch=c000003e syscall=59 exe=\"/x\"",
       "failed to parse sig: parsing \"x\": invalid syntax"},
      {1306, "audit(1.1:1): fam=1", "saddr key not found"},
      {1306, "audit(1.1:1): saddr=020", "failed to parse saddr: invalid family: too short: 3"},
      {1306, "audit(1.1:1): saddr=02000050C0A8", "failed to parse saddr: invalid socket address size family=ipv4: 12"},
      {1306, "audit(1.1:1): saddr=0A000050C0A8", "failed to parse saddr: invalid socket address size family=ipv6: 12"},
      {1309, "audit(1.1:1): a0=\"x\" x=1", ""},  // continuation record: no argc needed
      {1309, "audit(1.1:1): x=1", "argc key not found"},
      {1309, "audit(1.1:1): argc=x a0=\"ls\"", "failed to convert argc='x' to number: parsing \"x\": invalid syntax"},
      {1309, "audit(1.1:1): argc=2 a1=\"ls\"", "failed to find arg a0"},
      {1309, "audit(1.1:1): argc=3 a0=\"ls\" a2=\"x\"", "failed to find arg a1"},
      {1327, "audit(1.1:1): x=1", "proctitle key not found"},
      {1123, "audit(1.1:1): x=1", "cmd key not found"},
      {1124, "audit(1.1:1): x=1", "data key not found"},
      {1319, "audit(1.1:1): x=1", "data key not found"},
  };
  for (const auto& c : cases) {
    auto m = MustParse(c.type, c.text);
    ASSERT_TRUE(m);
    auto d = m->Data();
    if (c.error.empty()) {
      EXPECT_TRUE(d.ok()) << c.text << ": " << d.error().message();
      continue;
    }
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.error) << c.text;
    runtime::Error tag_err;
    m->Tags(&tag_err);
    EXPECT_EQ(tag_err.message(), c.error);
  }
}

TEST(Data, NonFailingStepsKeepValues) {
  // PATH without name, USER_LOGIN without acct: nothing fails.
  for (auto [type, text] : {std::pair<uint16_t, const char*>{1302, "audit(1.1:1): item=0"},
                            {1112, "audit(1.1:1): pid=3"},
                            {1307, "audit(1.1:1): item=1"}}) {
    auto m = MustParse(type, text);
    EXPECT_TRUE(m->Data().ok()) << text;
  }
}

// The kernel splits an argument longer than its chunk size into aN[k]
// pieces behind aN_len; a long command line spreads over several records.
TEST(Execve, SplitArgumentsAreJoined) {
  std::string big(3000, 'x');
  std::string hex;
  for (char ch : std::string("-c\x01")) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(ch));
    hex += b;
  }
  std::string text = "audit(1.1:1): argc=3 a0=\"sh\" a1_len=3003 a1[0]=\"" + big.substr(0, 1500) + "\" a1[1]=\"" +
                     big.substr(1500) + "\" a1[2]=" + hex + " a2=\"end\"";
  auto m = MustParse(1309, text);
  auto d = m->Data();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ((*d)->Get("a1").value_or(""), big + "-c\x01");
  EXPECT_EQ((*d)->Get("a1[2]").value_or(""), "-c\x01");
  EXPECT_EQ((*d)->Get("a2").value_or(""), "end");
  EXPECT_EQ((*d)->Get("a1_len").value_or(""), "3003");
}

TEST(Execve, ArgumentContinuedInNextRecord) {
  // First record: the split argument is not complete; no error and no a1.
  auto first = MustParse(1309, "audit(1.1:1): argc=3 a0=\"sh\" a1_len=8 a1[0]=\"abcd\"");
  auto d1 = first->Data();
  ASSERT_TRUE(d1.ok()) << d1.error().message();
  EXPECT_FALSE((*d1)->Contains("a1"));
  EXPECT_EQ((*d1)->Get("a1[0]").value_or(""), "abcd");
  // Next record: no argc, the remaining piece and the last argument.
  auto next = MustParse(1309, "audit(1.1:1): a1[1]=65666768 a2=\"z\"");
  auto d2 = next->Data();
  ASSERT_TRUE(d2.ok()) << d2.error().message();
  EXPECT_EQ((*d2)->Get("a1[1]").value_or(""), "efgh");
  EXPECT_EQ((*d2)->Get("a2").value_or(""), "z");
  // A record that ends before the last arguments (they follow in the next).
  auto head = MustParse(1309, "audit(1.1:1): argc=4 a0=\"a\" a1=\"b\"");
  EXPECT_TRUE(head->Data().ok());
}

TEST(Execve, ManyArgumentsUseTheIndex) {
  std::string text = "audit(1.1:1): argc=2000";
  for (int i = 0; i < 2000; ++i) text += " a" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
  auto m = MustParse(1309, text);
  auto d = m->Data();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ((*d)->size(), 2001u);
  EXPECT_EQ((*d)->Get("a1999").value_or(""), "v1999");
  EXPECT_EQ((*d)->Get("a0").value_or(""), "v0");
}

// The map's index is kept in the map up to a few dozen fields and on the
// heap past that; replacing, erasing and telling apart keys whose hashes
// agree must work on both sides of that line.
TEST(FieldMap, IndexAcrossSizes) {
  // Same length, first and last eight bytes: only the middle differs.
  const std::string near1 = "abcdefgh_1_ijklmnop", near2 = "abcdefgh_2_ijklmnop";
  for (int n : {3, 31, 32, 33, 64, 200}) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
    keys.push_back(near1);
    keys.push_back(near2);
    FieldMap m;
    for (const auto& k : keys) m.Set(k, k, k);
    m.Set(near2, "replaced", "replaced");
    ASSERT_EQ(m.size(), keys.size()) << n;
    EXPECT_EQ(m.Get(near1).value_or(""), near1) << n;
    EXPECT_EQ(m.Get(near2).value_or(""), "replaced") << n;
    EXPECT_FALSE(m.Get("abcdefgh_3_ijklmnop").has_value()) << n;

    EXPECT_TRUE(m.Erase("k0"));
    EXPECT_TRUE(m.Erase(near1));
    EXPECT_FALSE(m.Erase("k0"));
    EXPECT_FALSE(m.Contains("k0"));
    EXPECT_EQ(m.Get(near2).value_or(""), "replaced") << n;
    // Insertion order stays, without the erased keys.
    std::vector<std::string> order;
    for (const auto& f : m) order.emplace_back(f.key);
    std::vector<std::string> want(keys.begin() + 1, keys.end());
    want.erase(want.end() - 2);
    EXPECT_EQ(order, want) << n;
    for (size_t i = 1; i < keys.size() - 2; ++i) EXPECT_EQ(m.Find(keys[i]), static_cast<int>(i - 1)) << keys[i];

    FieldMap copy = m;
    FieldMap moved = std::move(m);
    EXPECT_EQ(copy.Get(near2).value_or(""), "replaced") << n;
    EXPECT_EQ(moved.Get(near2).value_or(""), "replaced") << n;
    EXPECT_EQ(moved.size(), want.size()) << n;
    EXPECT_TRUE(m.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
    EXPECT_FALSE(m.Contains("k1"));
    m.Set("k1", "again", "again");
    EXPECT_EQ(m.Get("k1").value_or(""), "again");
  }
}

TEST(LongRecord, IsNotCut) {
  // Far beyond the 8970-byte netlink payload of older readers.
  std::string path(60000, 'p');
  std::string text = "audit(1.1:9): item=0 name=\"/" + path + "\" inode=5";
  auto m = MustParse(1302, text);
  auto d = m->Data();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->Get("name").value_or("").size(), path.size() + 1);
  EXPECT_EQ((*d)->Get("inode").value_or(""), "5");
}

TEST(Tokenizer, QuotingRules) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"a=1 b=two c='three four' d=\"five six\"", {{"a", "1"}, {"b", "two"}, {"c", "three four"}, {"d", "five six"}}},
      {"a='it\\'s' b=2", {{"a", "it\\'s"}, {"b", "2"}}},
      {"a=\"x\\\"y\" b=3", {{"a", "x\\\"y"}, {"b", "3"}}},
      // An unclosed quote: the regex backtracks to the last escaped quote.
      {"a='x\\'y", {{"a", "x\\"}}},
      // Unclosed without escapes: no value; pairs inside are still found.
      {"a=\"b=c", {{"b", "c"}}},
      {"A=1 Xb=2", {{"b", "2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a= b=1", {{"b", "1"}}},
      {"a=x\"y\" z=1", {{"a", "x"}, {"z", "1"}}},
      {"k-e_y9=v", {{"k-e_y9", "v"}}},
      {"a0[12]=\"p\"", {{"a0[12]", "p"}}},
      {"a0[]=x", {}},
      {"msg=msg=msg=a=b", {{"a", "b"}}},
      {"msg=deep", {}},
      {"a=' spaced '", {{"a", "spaced"}}},
  };
  for (const auto& c : cases) {
    FieldMap m;
    ExtractPairs(c.text, m);
    EXPECT_EQ(m.ToMap(), c.want) << c.text;
  }
}

TEST(Tokenizer, DeepMsgNestingDoesNotRecurse) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "msg=";
  text += "k=v";
  FieldMap m;
  ExtractPairs(text, m);
  EXPECT_EQ(m.ToMap(), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(MessageType, TextForms) {
  EXPECT_EQ(AuditMessageType(1300).String(), "SYSCALL");
  EXPECT_EQ(AuditMessageType(1301).String(), "UNKNOWN[1301]");
  EXPECT_EQ(AuditMessageType(1300).MarshalText(), "syscall");
  EXPECT_EQ(AuditMessageType(1301).MarshalText(), "unknown[1301]");
  struct Case {
    const char* text;
    int want;  // -1: error
  } cases[] = {{"syscall", 1300},       {"SYSCALL", 1300}, {"Last_Event", 1399}, {"UNKNOWN[1399]", 1399},
               {"unknown[1399]", 1399}, {"x[1399]", 1399}, {"x[65535]", 65535},  {"x[65536]", -1},
               {"x[-1]", -1},           {"x[]", -1},       {"foo", -1},          {"[12", -1}};
  for (const auto& c : cases) {
    auto r = GetAuditMessageType(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), "invalid message type");
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(static_cast<uint16_t>(*r), c.want) << c.text;
    }
  }
}

TEST(ToMapStr, CarriesHeaderAndTags) {
  auto m = MustParse(1300, "audit(1490137971.011:50406): arch=c000003e syscall=2 exe=\"/x\" key=\"k1\"");
  auto j = m->ToMapStr();
  EXPECT_EQ(j["record_type"], "SYSCALL");
  EXPECT_EQ(j["sequence"], "50406");
  EXPECT_EQ(j["@timestamp"], "2017-03-21T23:12:51.011Z");
  EXPECT_EQ(j["syscall"], "open");
  EXPECT_EQ(j["tags"], nlohmann::ordered_json::array({"k1"}));
  EXPECT_FALSE(j.contains("error"));
  auto bad = MustParse(1300, "audit(1.1:1): pid=1");
  EXPECT_EQ(bad->ToMapStr()["error"], "arch key not found");
}

TEST(Hex, UpperCaseOnly) {
  EXPECT_TRUE(IsUpperHex("00FFAB"));
  EXPECT_TRUE(IsUpperHex(""));
  EXPECT_FALSE(IsUpperHex("00ffab"));
  EXPECT_FALSE(IsUpperHex("ABC"));
  EXPECT_FALSE(IsUpperHex("\"AB\""));
  EXPECT_FALSE(IsUpperHex("AG"));
}

TEST(IPv6, TextForm) {
  struct Case {
    std::array<uint8_t, 16> a;
    const char* want;
  } cases[] = {
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:1:0:1:1:1:1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
  };
  for (const auto& c : cases) {
    TextArena arena;
    EXPECT_EQ(FormatIPv6(c.a.data(), arena), c.want);
  }
}

}  // namespace
}  // namespace auparse
