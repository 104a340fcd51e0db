// Rule text to records, and loading through a scripted client.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libaudit/rule/loader.h"
#include "platform/logging/log.h"
#include "rule_bytes.h"
#include "support/log_capture.h"

namespace audit {
namespace {

using rule::AccessType;
using rule::FilterSpec;
using rule::FilterType;

// The captured lines as JSON documents compared without member order.
std::vector<nlohmann::json> Unordered(const testsupport::LogCapture& c) {
  std::vector<nlohmann::json> out;
  for (const auto& l : c.Lines()) out.push_back(nlohmann::json::parse(l));
  return out;
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTest();
    logging::SetMinLevelForTest(logging::Level::kDebug);
    logging::SetWritersForTest({log_});
  }
  void TearDown() override { logging::ResetForTest(); }
  std::shared_ptr<testsupport::LogCapture> log_ = std::make_shared<testsupport::LogCapture>();
};

// A client that records what loading asks of it.
class FakeClient : public RuleClienter {
 public:
  runtime::Error AddRule(std::string_view rule) override {
    calls.push_back("add");
    if (failAdds) return runtime::Error::New("rule exists");
    added.emplace_back(rule);
    return {};
  }
  runtime::Result<int> DeleteRules() override {
    calls.push_back("delete");
    if (failDelete) return runtime::Error::New("netlink broke");
    int n = static_cast<int>(added.size());
    added.clear();
    return n;
  }
  runtime::Result<std::vector<std::string>> GetRules() override { return added; }

  bool failAdds = false;
  bool failDelete = false;
  std::vector<std::string> calls;
  std::vector<std::string> added;
};

std::vector<std::unique_ptr<rule::Rule>> Records(const std::string& text) {
  std::istringstream in(text);
  return BuildRules(in);
}

TEST(CleanLineTest, CommentsAndSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"-w /etc/passwd -p wa # comment", "-w /etc/passwd -p wa"},
      {"  \t-D\r", "-D"},
      {"# only a comment", ""},
      {"-k a#b", "-k a"},
      {"", ""},
      {"-a always,exit  -k x  ", "-a always,exit  -k x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLine(c.in), c.want) << c.in;
}

TEST(ParseFilterTest, OperatorOrder) {
  struct Case {
    std::string text;
    FilterSpec want;
  } cases[] = {
      {"auid>=1000", {FilterType::Value, "auid", ">=", "1000"}},
      {"auid<=1000", {FilterType::Value, "auid", "<=", "1000"}},
      {"a0=0x4", {FilterType::Value, "a0", "=", "0x4"}},
      {"exit=-EPERM", {FilterType::Value, "exit", "=", "-EPERM"}},
      {"auid!=-1", {FilterType::Value, "auid", "!=", "-1"}},
      {"pers&=8", {FilterType::Value, "pers", "&=", "8"}},
      {"pers&8", {FilterType::Value, "pers", "&", "8"}},
      {"pid<5", {FilterType::Value, "pid", "<", "5"}},
      {"pid>5", {FilterType::Value, "pid", ">", "5"}},
      // Only the part up to a second occurrence is the right side.
      {"key=a=b", {FilterType::Value, "key", "=", "a"}},
      {"path=", {FilterType::Value, "path", "=", ""}},
      // An operator with nothing on its left wins nothing.
      {"=5", {FilterType::Value, "", "", ""}},
      {"noop", {FilterType::Value, "", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFilter(c.text, FilterType::Value), c.want) << c.text;
  EXPECT_EQ(ParseFilter("auid!=obj_uid", FilterType::Interfield),
            (FilterSpec{FilterType::Interfield, "auid", "!=", "obj_uid"}));
}

TEST(ParseArgumentsTest, ValuesFollowTheirFlag) {
  auto words = SplitWords("-a always,exit -Fx pid=1  -F uid=0 -S a,b -S c -k k1 -k  k2");
  // "-Fx" acts as "-F"; the empty word after "pid=1" follows no flag.
  EXPECT_EQ(ParseArguments(words, "-F"), (std::vector<std::string>{"pid=1", "uid=0"}));
  EXPECT_EQ(ParseArguments(words, "-S"), (std::vector<std::string>{"a,b", "c"}));
  // An empty word right after a flag is that flag's value; the real value
  // after it belongs to nothing.
  EXPECT_EQ(ParseArguments(words, "-k"), (std::vector<std::string>{"k1", ""}));
  EXPECT_EQ(SplitWords("a  b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitWords("a\tb"), (std::vector<std::string>{"a\tb"}));
  EXPECT_TRUE(ContainsString("auid>=1", {"!=", ">="}));
  EXPECT_FALSE(ContainsString("auid", {"!=", ">="}));
}

TEST(BuildRuleTest, LineKindsAndErrors) {
  struct Case {
    std::string line;
    int kind;  // 0 nothing, else rule::Type; -1 error
    std::string err;
  } cases[] = {
      {"-D", 1, ""},
      {"-D -k key", 1, ""},
      {"-w /etc/passwd", 2, ""},
      {"-a always,exit", 3, ""},
      {"-b 8192", 0, ""},
      {"-f 1", 0, ""},
      {"-i", 0, ""},
      {"-e 2", -1, "type -e is not yet supported"},
      {"-r 100", -1, "type -r is not yet supported"},
      {"-A always,exit", -1, "type -A is not yet supported"},
      {"-C auid!=obj_uid", -1, "type -C is not yet supported"},
      {"xx", -1, "type xx is not yet supported"},
      {"-a", -1, "no arguments after '-a'"},
      {"-w", -1, "no arguments after '-w'"},
      {"-a always", -1, "a syscall rule must have an action and a list elements. No more, no less"},
      {"-a always,exit,task", -1, "a syscall rule must have an action and a list elements. No more, no less"},
      {"-a  always,exit", -1, "a syscall rule must have an action and a list elements. No more, no less"},
      {"-a always,sometimes", -1, "word sometimes isn't a valid action or list"},
      {"-a always,exit -F auid", -1,
       "filter must have the following format:<name> <operation> <value> couldn't find <operation> here. rawFilter: "
       "auid"},
      {"-a always,exit -C auid", -1,
       "filter must have the following format:<name> <operation> <value> couldn't find <operation> here. rawFilter: "
       "auid"},
      {"-w etc/passwd", -1, "first argument after '-w' should be a path"},
      {"-w  /etc/passwd", -1, "first argument after '-w' should be a path"},
  };
  for (const auto& c : cases) {
    auto r = BuildRule(c.line);
    if (c.kind < 0) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().message(), c.err) << c.line;
    } else {
      ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message();
      if (c.kind == 0) {
        EXPECT_EQ(r->get(), nullptr) << c.line;
      } else {
        ASSERT_NE(r->get(), nullptr) << c.line;
        EXPECT_EQ(static_cast<int>((*r)->TypeOf()), c.kind) << c.line;
      }
    }
  }
}

TEST(BuildRuleTest, SyscallRuleFields) {
  auto r = ParseSyscallRule(SplitWords(
      "-a exit,never -F arch=b64 -S open,openat -C auid!=obj_uid -S creat -F auid>=1000 -k a -k b -F key=c"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const rule::SyscallRule& s = **r;
  EXPECT_EQ(s.List, "exit");
  EXPECT_EQ(s.Action, "never");
  EXPECT_EQ(s.Syscalls, (std::vector<std::string>{"open", "openat", "creat"}));
  EXPECT_EQ(s.Keys, (std::vector<std::string>{"a", "b"}));
  // Filters and comparisons keep their order on the line.
  EXPECT_EQ(s.Filters, (std::vector<FilterSpec>{{FilterType::Value, "arch", "=", "b64"},
                                                {FilterType::Interfield, "auid", "!=", "obj_uid"},
                                                {FilterType::Value, "auid", ">=", "1000"},
                                                {FilterType::Value, "key", "=", "c"}}));
  EXPECT_EQ(s.Type, rule::Type::AppendSyscall);

  // Two action words pass the parser and fail in the builder.
  auto twice = ParseSyscallRule(SplitWords("-a always,never"));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(rule::Build(**twice).error().message(), "invalid list ''");

  // A filter with an empty left side ends as an empty filter that the
  // builder refuses.
  auto empty = ParseSyscallRule(SplitWords("-a always,exit -F =5"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(rule::Build(**empty).error().message(), "failed to add filter '  ': invalid operator ''");
}

TEST(BuildRuleTest, ComparisonIsBuiltNotDropped) {
  auto r = BuildRule("-a always,exit -F dir=/home -F uid=0 -C auid!=obj_uid -k power_abuse");
  ASSERT_TRUE(r.ok());
  auto bytes = rule::Build(**r);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  auto d = ruletest::Decode(*bytes);
  auto fields = d.fields();
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[2], (ruletest::Field{AUDIT_FIELD_COMPARE, AUDIT_COMPARE_AUID_TO_OBJ_UID, AUDIT_NOT_EQUAL}));
  EXPECT_EQ(fields[3].field, static_cast<uint32_t>(AUDIT_FILTERKEY));
}

TEST(BuildRuleTest, FileWatchFields) {
  struct Case {
    std::string line;
    std::vector<AccessType> perms;
    std::vector<std::string> keys;
  } cases[] = {
      {"-w /etc/passwd -p xr", {AccessType::Read, AccessType::Execute}, {}},
      {"-w /etc/passwd -p wa -k k", {AccessType::Write, AccessType::Attribute}, {"k"}},
      {"-w /etc/passwd -p aw", {AccessType::Write, AccessType::Attribute}, {}},
      {"-w /etc/passwd -p rz -p x", {AccessType::Read, AccessType::Execute}, {}},
      {"-w /etc/passwd -k \"q\" -k r", {}, {"\"q\"", "r"}},
  };
  for (const auto& c : cases) {
    auto r = ParseFileWatchRule(SplitWords(c.line));
    ASSERT_TRUE(r.ok()) << c.line;
    EXPECT_EQ((*r)->Path, "/etc/passwd");
    EXPECT_EQ((*r)->Permissions, c.perms) << c.line;
    EXPECT_EQ((*r)->Keys, c.keys) << c.line;
  }
  EXPECT_EQ(ParseDeleteRule(SplitWords("-D -k key"))->Keys, (std::vector<std::string>{"key"}));
}

TEST_F(LoaderTest, BuildRulesLogsAndSkipsBadLines) {
  auto rules =
      Records("# header\n\n-D\n-e 2\n-b 8192\n-a always\n  -w /etc/shadow -k s # trailing\nx\n-a always,exit\n");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]->TypeOf(), rule::Type::DeleteAll);
  EXPECT_EQ(rules[1]->TypeOf(), rule::Type::FileWatch);
  EXPECT_EQ(rules[2]->TypeOf(), rule::Type::AppendSyscall);
  auto logs = Unordered(*log_);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["level"], "error");
  EXPECT_EQ(logs[0]["message"], "failed to build rule");
  EXPECT_EQ(logs[0]["error"], "type -e is not yet supported");
  EXPECT_EQ(logs[0]["rule"], "-e 2");
  EXPECT_EQ(logs[1]["error"], "a syscall rule must have an action and a list elements. No more, no less");
  EXPECT_EQ(logs[1]["rule"], "-a always");
}

TEST_F(LoaderTest, OverlongLineIsLoggedAndLaterLinesStillLoad) {
  const std::string longLine = "-w /" + std::string(kMaxLineLength, 'p');
  const std::string fits = "-w /" + std::string(kMaxLineLength - 4, 'q');
  ASSERT_EQ(fits.size(), kMaxLineLength);
  // Bytes that are not UTF-8 are logged too, not cut to nothing.
  const std::string garbage(70000, '\x80');
  auto rules =
      Records("-w /a\n" + longLine + "\n" + fits + "\n-w /b\n#" + std::string(70000, 'c') + "\n" + garbage + "\n-w /c");
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(dynamic_cast<rule::FileWatchRule&>(*rules[0]).Path, "/a");
  EXPECT_EQ(dynamic_cast<rule::FileWatchRule&>(*rules[1]).Path.size(), kMaxLineLength - 3);
  EXPECT_EQ(dynamic_cast<rule::FileWatchRule&>(*rules[2]).Path, "/b");
  EXPECT_EQ(dynamic_cast<rule::FileWatchRule&>(*rules[3]).Path, "/c");
  auto logs = Unordered(*log_);
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& l : logs) {
    EXPECT_EQ(l["message"], "failed to build rule");
    EXPECT_EQ(l["level"], "error");
    EXPECT_EQ(l["error"], "rule line longer than 65535 characters");
  }
  EXPECT_EQ(logs[0]["rule"].get<std::string>(), longLine.substr(0, 256));
  // Its first 256 bytes, each shown as U+FFFD.
  std::string replaced;
  for (int i = 0; i < 256; ++i) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(logs[1]["rule"].get<std::string>(), replaced);
}

TEST_F(LoaderTest, EmptyOrCommentOnlyTextAppliesNothing) {
  for (const char* text : {"", "# nothing\n   \n## -e 2\n", "\n\n", "x"}) {
    FakeClient c;
    EXPECT_FALSE(LoadRules(std::string_view(text), c)) << text;
    EXPECT_TRUE(c.calls.empty()) << text;
  }
}

TEST_F(LoaderTest, LoadsInOrderLogsFailuresAndGoesOn) {
  FakeClient c;
  runtime::Error err = LoadRules(std::string_view("-D -k ignored\n"
                                                  "-a always,exit -S open -k first\n"
                                                  "-a always,exit -S nosuchcall -k bad\n"
                                                  "-w /etc/passwd -p wa -k second\n"),
                                 c);
  EXPECT_FALSE(err);
  EXPECT_EQ(c.calls, (std::vector<std::string>{"delete", "add", "add"}));
  ASSERT_EQ(c.added.size(), 2u);
  EXPECT_NE(c.added[0].find("first"), std::string::npos);
  EXPECT_NE(c.added[1].find("/etc/passwd"), std::string::npos);

  auto logs = Unordered(*log_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "info");
  EXPECT_EQ(logs[0]["message"], "failed to build rule");
  EXPECT_EQ(logs[0]["error"], "failed to add syscall 'nosuchcall': unknown syscall 'nosuchcall' for arch x86_64");
  EXPECT_EQ(logs[0]["audit_rule"], nlohmann::json::parse(R"({"Type":3,"List":"exit","Action":"always",
      "Filters":null,"Syscalls":["nosuchcall"],"Keys":["bad"]})"));
}

TEST_F(LoaderTest, KernelRefusalIsLoggedAndLoadingGoesOn) {
  FakeClient c;
  c.failAdds = true;
  EXPECT_FALSE(LoadRules(std::string_view("-w /etc/passwd -p wa -k k\n-a always,exit -F auid>=1000\n"), c));
  EXPECT_EQ(c.calls, (std::vector<std::string>{"add", "add"}));
  auto logs = Unordered(*log_);
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& l : logs) {
    EXPECT_EQ(l["level"], "info");
    EXPECT_EQ(l["message"], "failed to load rule");
    EXPECT_EQ(l["error"], "rule exists");
  }
  EXPECT_EQ(logs[0]["audit_rule"],
            nlohmann::json::parse(R"({"Type":2,"Path":"/etc/passwd","Permissions":[2,4],"Keys":["k"]})"));
  EXPECT_EQ(logs[1]["audit_rule"]["Filters"],
            nlohmann::json::parse(R"([{"Type":2,"LHS":"auid","Comparator":">=","RHS":"1000"}])"));
}

TEST_F(LoaderTest, FailedDeleteStopsLoading) {
  FakeClient c;
  c.failDelete = true;
  runtime::Error err = LoadRules(std::string_view("-w /etc/passwd\n-D\n-w /etc/shadow\n"), c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to remove old rules err: netlink broke");
  // The rule before the delete stays; nothing after it is applied.
  EXPECT_EQ(c.calls, (std::vector<std::string>{"add", "delete"}));
  EXPECT_EQ(c.added.size(), 1u);
}

// The keys a rule line names (-k values and -F key= values).
std::vector<std::string> KeysOf(const rule::Rule& r) {
  std::vector<std::string> keys;
  if (const auto* s = dynamic_cast<const rule::SyscallRule*>(&r)) {
    for (const auto& f : s->Filters)
      if (f.LHS == "key") keys.push_back(f.RHS);
    keys.insert(keys.end(), s->Keys.begin(), s->Keys.end());
  } else if (const auto* w = dynamic_cast<const rule::FileWatchRule*>(&r)) {
    keys = w->Keys;
  }
  return keys;
}

TEST_F(LoaderTest, BuiltinRules) {
  const std::string text(BuiltinRules());
  ASSERT_FALSE(text.empty());
  // The control lines open the text, in this order.
  std::istringstream lines(text);
  std::vector<std::string> control;
  std::string line;
  while (control.size() < 4 && std::getline(lines, line)) {
    line = CleanLine(line);
    if (line.size() >= 2) control.push_back(line);
  }
  EXPECT_EQ(control, (std::vector<std::string>{"-D", "-b 8192", "-f 1", "-i"}));
  EXPECT_NE(text.find("\n## -e 2"), std::string::npos);

  auto rules = Records(text);
  EXPECT_TRUE(Unordered(*log_).empty()) << Unordered(*log_)[0].dump();
  ASSERT_EQ(rules.size(), 361u);  // 364 rule lines less the three with no effect
  EXPECT_EQ(rules[0]->TypeOf(), rule::Type::DeleteAll);
  int watches = 0, syscalls = 0;
  std::map<std::string, int> lists;
  std::vector<std::string> keys;
  for (const auto& r : rules) {
    if (r->TypeOf() == rule::Type::FileWatch) {
      ++watches;
      EXPECT_EQ(KeysOf(*r).size(), 1u) << RuleJSON(*r);
    }
    if (r->TypeOf() == rule::Type::AppendSyscall) {
      ++syscalls;
      const auto& s = dynamic_cast<const rule::SyscallRule&>(*r);
      lists[s.Action + "," + s.List]++;
    }
    for (const auto& k : KeysOf(*r))
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  EXPECT_EQ(watches, 270);
  EXPECT_EQ(syscalls, 90);
  EXPECT_EQ(lists["always,exclude"], 2);
  EXPECT_EQ(lists["never,user"], 1);
  EXPECT_EQ(lists["always,exit"] + lists["never,exit"], 87);
  const std::vector<std::string> wantKeys = {"auditlog",
                                             "auditconfig",
                                             "audispconfig",
                                             "audittools",
                                             "sharedmemaccess",
                                             "locklvm",
                                             "filebeat",
                                             "snmp",
                                             "git",
                                             "sysctl",
                                             "modules",
                                             "modprobe",
                                             "KEXEC",
                                             "specialfiles",
                                             "mount",
                                             "T1078_Valid_Accounts",
                                             "swap",
                                             "time",
                                             "localtime",
                                             "stunnel",
                                             "cron",
                                             "etcgroup",
                                             "etcpasswd",
                                             "opasswd",
                                             "actions",
                                             "passwd_modification",
                                             "group_modification",
                                             "user_modification",
                                             "login",
                                             "network_modifications",
                                             "\"remote_shell\"",
                                             "network_connect_4",
                                             "network_connect_6",
                                             "network_connect_in_progress_4",
                                             "network_connect_in_progress_6",
                                             "network",
                                             "etcissue",
                                             "init",
                                             "libpath",
                                             "systemwide_preloads",
                                             "pam",
                                             "mail",
                                             "sshd",
                                             "rootkey",
                                             "systemd",
                                             "systemd_generator",
                                             "mac_policy",
                                             "unauthedfileaccess",
                                             "priv_esc",
                                             "power",
                                             "session",
                                             "perm_mod",
                                             "recon",
                                             "susp_activity",
                                             "Data_Compressed",
                                             "sbin_susp",
                                             "dbus_send",
                                             "gdubs_call",
                                             "pkexec",
                                             "susp_shell",
                                             "detect_execve_www",
                                             "shell_profiles",
                                             "code_injection",
                                             "data_injection",
                                             "register_injection",
                                             "anon_file_create",
                                             "power_abuse",
                                             "software_mgmt",
                                             "third_party_software_mgmt",
                                             "puppet_ssl",
                                             "soft_besclient",
                                             "soft_chef",
                                             "soft_salt",
                                             "soft_otter",
                                             "string_search",
                                             "docker",
                                             "qemu-system-x86_64",
                                             "qemu-img",
                                             "qemu-kvm",
                                             "qemu",
                                             "virtualbox",
                                             "virt-manager",
                                             "VBoxManage",
                                             "kubelet",
                                             "rootcmd",
                                             "delete",
                                             "file_access",
                                             "file_creation",
                                             "file_modification",
                                             "tcp_connections",
                                             "suspicious_calls",
                                             "proces_exec"};
  EXPECT_EQ(keys.size(), 92u);
  EXPECT_EQ(keys, wantKeys);
}

// Every built-in rule builds on this host, except those naming accounts
// the host lacks and the one naming a syscall that does not exist.
TEST_F(LoaderTest, BuiltinRulesBuild) {
  auto hasUser = [](const char* name) { return ::getpwnam(name) != nullptr; };
  std::set<std::string> wantFailures = {"failed to add syscall 'get_kern': unknown syscall 'get_kern' for arch x86_64"};
  if (!hasUser("chrony"))
    wantFailures.insert(
        "failed to add filter 'uid = chrony': failed to convert user 'chrony' to a numeric ID: unknown user chrony");
  if (!hasUser("kudu"))
    wantFailures.insert(
        "failed to add filter 'uid = kudu': failed to convert user 'kudu' to a numeric ID: unknown user kudu");
  if (!hasUser("ntp"))
    wantFailures.insert(
        "failed to add filter 'uid != ntp': failed to convert user 'ntp' to a numeric ID: unknown user ntp");
  std::set<std::string> failures;
  int built = 0;
  for (const auto& r : Records(std::string(BuiltinRules()))) {
    if (r->TypeOf() == rule::Type::DeleteAll) continue;
    auto b = rule::Build(*r);
    if (b.ok()) {
      ++built;
      ruletest::Decode(*b);
    } else {
      failures.insert(b.error().message());
    }
  }
  EXPECT_EQ(failures, wantFailures);
  EXPECT_EQ(built, 360 - static_cast<int>(wantFailures.size()));
}

TEST_F(LoaderTest, AuditClientAdapterForwards) {
  // The adapter only forwards; a closed client shows that the call went through.
  struct NoNetlink : libaudit::NetlinkSendReceiver {
    runtime::Result<uint32_t> Send(const libaudit::NetlinkMessage&) override {
      return runtime::Error::New("send refused");
    }
    runtime::Result<std::vector<libaudit::NetlinkMessage>> Receive(bool, libaudit::NetlinkParser) override {
      return runtime::Error::New("receive refused");
    }
    runtime::Error Close() override { return {}; }
    void Interrupt() override {}
    void WaitReadable(std::chrono::nanoseconds) override {}
  };
  libaudit::AuditClient client(std::make_unique<NoNetlink>());
  AuditClientRules rules(client);
  EXPECT_TRUE(rules.AddRule("x"));
  EXPECT_FALSE(rules.DeleteRules().ok());
  EXPECT_FALSE(rules.GetRules().ok());
}

}  // namespace
}  // namespace audit
