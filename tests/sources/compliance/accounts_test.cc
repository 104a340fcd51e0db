#include "sources/compliance/accounts.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_server.h"

namespace compliance {
namespace {

const std::vector<std::string> kAdmins = {"alice"};

TEST(AccountRulesTest, PasswdLines) {
  struct Case {
    const char* line;
    int64_t uid_min;
    bool have_admins;
    bool enabled, admin;
    const char* type;
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/bash", 1000, true, true, true, "Root"},
      {"daemon:x:1:1::/usr/sbin:/usr/sbin/nologin", 1000, true, true, false, "Service"},
      {"bin:x:2:2::/bin:/bin/false", 1000, true, true, false, "Service"},
      // Not the service shell: "/sbin/nologin" below UID_MIN is a normal account.
      {"svc:x:3:3::/:/sbin/nologin", 1000, true, true, false, "NormalUser"},
      {"nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin", 1000, true, true, false, "NormalUser"},
      {"nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin", 1000, false, true, false, "Unknown"},
      {"u:x:1000:1000::/home/u:/sbin/nologin", 1000, true, true, false, "NormalUser"},
      {"u:x:1001:1001::/home/u:/sbin/nologin", 1000, true, false, false, "NormalUser"},
      {"u:x:1001:1001::/home/u:/bin/false", 1000, true, false, false, "NormalUser"},
      {"alice:x:1002:1002::/home/alice:/bin/bash", 1000, true, true, false, "SudoUser"},
      {"wheelgid:x:1003:0::/home/w:/bin/bash", 1000, true, true, true, "NormalUser"},
      // The boundary is the file's: UID_MIN 500 makes 700 regular.
      {"daemon2:x:700:700::/:/usr/sbin/nologin", 500, true, true, false, "NormalUser"},
      {"a&b:x:1004:1004::/home/ab:/bin/sh", 1000, true, true, false, "NormalUser"},
      {"neg:x:-1:5::/:/usr/sbin/nologin", 1000, true, true, false, "NormalUser"},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<std::string>> admins;
    if (c.have_admins) admins = kAdmins;
    auto a = AccountCollector::ProcessPasswdLine(c.line, c.uid_min, admins);
    ASSERT_TRUE(a.has_value()) << c.line;
    EXPECT_EQ(a->is_enabled, c.enabled) << c.line;
    EXPECT_EQ(a->is_admin, c.admin) << c.line;
    EXPECT_EQ(a->account_type, c.type) << c.line;
    EXPECT_FALSE(a->last_logon || a->bad_password_count || a->number_of_logons) << c.line;
  }
}

TEST(AccountRulesTest, BadLinesAreSkippedWithTheirWarnLine) {
  struct Case {
    const char* line;
    const char* warn;
  } cases[] = {
      {"short:x:1:1::/bin", "invalid line in /etc/passwd: short:x:1:1::/bin"},
      {"badgid:x:1:g::/:/bin/sh", "invalid gid in /etc/passwd: g"},
      // The group ID is checked before the user ID.
      {"both:x:u:g::/:/bin/sh", "invalid gid in /etc/passwd: g"},
      {"baduid:x:u1:1::/:/bin/sh", "invalid uid in /etc/passwd: u1"},
      {"", "invalid line in /etc/passwd: "},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    EXPECT_FALSE(AccountCollector::ProcessPasswdLine(c.line, 1000, kAdmins).has_value()) << c.line;
    EXPECT_EQ(logs->Count(c.warn), 1u) << c.line;
  }
}

class AccountFilesTest : public ::testing::Test {
 protected:
  AccountCollector Collector() const { return AccountCollector(dir_.path()); }
  void Write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(dir_.path() + "/etc");
    dir_.Write("etc/" + name, content);
  }
  testsupport::TempDir dir_;
};

TEST_F(AccountFilesTest, UIDMinFromLoginDefs) {
  struct Case {
    const char* content;
    int64_t want;
    const char* warn;  // "" when none
  } cases[] = {
      {"UID_MIN   500\n", 500, ""},
      {"UID_MIN\t\t2000 # regular accounts\n", 2000, ""},
      {"# UID_MIN 500\nUID_MAX 60000\n", 1000, ""},
      {" UID_MIN 500\n", 1000, ""},
      {"UID_MIN 600\nUID_MIN 700\n", 600, ""},
      {"UID_MIN 99999999999999999999\n", 1000,
       "invalid UID_MIN value in /etc/login.defs: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    Write("login.defs", c.content);
    auto logs = testsupport::LogCapture::Install();
    EXPECT_EQ(Collector().UIDMin(), c.want) << c.content;
    if (*c.warn) {
      EXPECT_EQ(logs->Count(c.warn), 1u) << c.content;
    } else {
      EXPECT_EQ(logs->Size(), 0u) << c.content;
    }
  }
}

TEST_F(AccountFilesTest, MissingLoginDefsWarnsAndUsesTheDefault) {
  auto logs = testsupport::LogCapture::Install();
  EXPECT_EQ(Collector().UIDMin(), 1000);
  ASSERT_EQ(logs->Size(), 1u);
  EXPECT_NE(logs->Lines()[0].find("failed to open /etc/login.defs: open "), std::string::npos) << logs->Lines()[0];
}

TEST_F(AccountFilesTest, AdministratorGroup) {
  struct Case {
    const char* content;
    std::vector<std::string> want;
    const char* error;  // "" on success
  } cases[] = {
      {"root:x:0:\nsudo:x:27:alice,bob\n", {"alice", "bob"}, ""},    {"wheel:x:10:carol\n", {"carol"}, ""},
      {"wheel:x:10:carol\nsudo:x:27:alice\n", {"carol"}, ""},        {"sudo:x:27:\n", {""}, ""},
      {"sudo:x:27\nsudoers:x:28:eve\n", {}, "sudo group not found"}, {"", {}, "sudo group not found"},
  };
  for (const auto& c : cases) {
    Write("group", c.content);
    auto got = Collector().ListUsersInSudoGroup();
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << c.content;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.content;
      EXPECT_EQ(*got, c.want) << c.content;
    }
  }
}

TEST_F(AccountFilesTest, CollectReadsEveryValidLineInOrder) {
  Write("login.defs", "UID_MIN 1000\n");
  Write("group", "sudo:x:27:\n");
  Write("passwd",
        "root:x:0:0:root:/root:/bin/bash\r\n"
        "broken line\n"
        "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
        "alice:x:1000:1000::/home/alice:/bin/bash\n");
  ComplianceEvent report;
  auto logs = testsupport::LogCapture::Install();
  ASSERT_FALSE(Collector().Collect(report));
  ASSERT_EQ(report.accounts.size(), 3u);
  EXPECT_EQ(report.accounts[0].username, "root");
  EXPECT_EQ(report.accounts[1].account_type, "Service");
  // An empty member field is a list of one empty name: everybody else is normal.
  EXPECT_EQ(report.accounts[2].account_type, "NormalUser");
  EXPECT_EQ(logs->Count("invalid line in /etc/passwd: broken line"), 1u);
}

TEST_F(AccountFilesTest, NoGroupFileMakesUnknownAndNoPasswdFails) {
  Write("passwd", "bob:x:1000:1000::/home/bob:/bin/bash\n");
  ComplianceEvent report;
  auto logs = testsupport::LogCapture::Install();
  ASSERT_FALSE(Collector().Collect(report));
  ASSERT_EQ(report.accounts.size(), 1u);
  EXPECT_EQ(report.accounts[0].account_type, "Unknown");
  EXPECT_TRUE(logs->Contains("failed to list users in sudo group: failed to open /etc/group: open "));

  std::filesystem::remove(dir_.path() + "/etc/passwd");
  auto err = Collector().Collect(report);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to open /etc/passwd: open ", 0), 0u) << err.message();
  EXPECT_TRUE(report.accounts.empty());
}

TEST_F(AccountFilesTest, OverlongLineEndsTheReadKeepingEarlierRecords) {
  Write("passwd", "root:x:0:0:root:/root:/bin/bash\n" + std::string(70000, 'a') + "\nbob:x:1000:1000::/:/bin/sh\n");
  ComplianceEvent report;
  auto err = Collector().Collect(report);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("error reading /etc/passwd: ", 0), 0u) << err.message();
  ASSERT_EQ(report.accounts.size(), 1u);
}

}  // namespace
}  // namespace compliance
