#include <gtest/gtest.h>

#include "config/config.h"
#include "config/yaml_value.h"
#include "fixture.h"

namespace {

using config::Value;

// Mappings compared without regard to key order.
nlohmann::json Unordered(const Value& v) { return nlohmann::json::parse(v.dump()); }
using testutil::ScopedEnv;

class ConfigFileTest : public testutil::ConfigFixture {
 protected:
  // The file's content as a value (keys as written).
  Value Parsed(const std::string& rel) {
    auto v = config::yaml::Parse(ReadFile(rel), false);
    EXPECT_TRUE(v.ok()) << ReadFile(rel);
    return v ? *v : Value();
  }
};

TEST_F(ConfigFileTest, SearchOrder) {
  struct Case {
    std::vector<std::string> present;  // directories holding a file whose Region names the directory
    std::string custom;                // CustomConfigPath set before reading ("" for none)
    std::string want;
  } cases[] = {
      {{"etc", "work", "var/backup"}, "", "etc"},
      {{"work", "var/backup"}, "", "work"},
      {{"var/backup"}, "", "var/backup"},
      {{"custom", "etc", "work"}, "custom", "custom"},
      {{"etc"}, "custom", "etc"},  // the custom directory has no file
  };
  for (const auto& c : cases) {
    NewStore();
    (void)std::system(
        ("rm -rf '" + root_ + "/etc' '" + root_ + "/var' '" + root_ + "/custom' '" + root_ + "/work/config.yaml'")
            .c_str());
    for (const auto& d : c.present) WriteFile(d + "/config.yaml", "Region: " + d + "\n");
    if (!c.custom.empty()) store().Set("CustomConfigPath", root_ + "/" + c.custom);
    ASSERT_FALSE(config::ReadConfig(store())) << c.want;
    EXPECT_EQ(store().GetString("Region"), c.want);
  }
}

TEST_F(ConfigFileTest, CustomConfigPathExpandsEnvironmentReferences) {
  WriteFile("custom/config.yaml", "Region: custom\n");
  WriteFile("etc/config.yaml", "Region: etc\n");
  ScopedEnv env("AGENT_TEST_CFG_ROOT", root_.c_str());
  store().SetDefault("CustomConfigPath", "${AGENT_TEST_CFG_ROOT}/custom");
  ASSERT_FALSE(config::ReadConfig(store()));
  EXPECT_EQ(store().GetString("Region"), "custom");
}

TEST_F(ConfigFileTest, CustomConfigPathInsideTheFileDoesNotMoveTheSearch) {
  WriteFile("custom/config.yaml", "Region: custom\n");
  WriteFile("etc/config.yaml", "Region: etc\nCustomConfigPath: " + root_ + "/custom\n");
  ASSERT_FALSE(config::ReadConfig(store()));
  EXPECT_EQ(store().GetString("Region"), "etc");
  ASSERT_FALSE(config::ReadConfig(store()));
  EXPECT_EQ(store().GetString("Region"), "etc") << "a second read still ignores the file's own entry";
}

TEST_F(ConfigFileTest, ReadErrors) {
  auto err = config::ReadConfig(store());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(config::ErrConfigFileNotFound()));
  EXPECT_NE(err.message().find(root_ + "/etc"), std::string::npos) << err.message();

  WriteFile("etc/config.yaml", "Region: [unclosed\n");
  err = config::ReadConfig(store());
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(config::ErrConfigFileNotFound()));

  WriteFile("etc/config.yaml", "- a\n- b\n");
  EXPECT_TRUE(config::ReadConfig(store())) << "a list is not a configuration";

  WriteFile("etc/config.yaml", "");
  EXPECT_FALSE(config::ReadConfig(store())) << "an empty file is an empty configuration";
}

// A configuration file that is not a regular file of sane size never
// hangs the start or fills the memory: it is refused with a clear error.
TEST_F(ConfigFileTest, UnboundedConfigurationFilesAreRefused) {
  ASSERT_FALSE(utils::MkdirAll(root_ + "/etc", 0700));
  const std::string conf = root_ + "/etc/config.yaml";
  ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
  auto err = config::ReadConfig(store());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a regular file"), std::string::npos) << err.message();
  ASSERT_EQ(::unlink(conf.c_str()), 0);

  ASSERT_EQ(::symlink("/dev/zero", conf.c_str()), 0);
  err = config::ReadConfig(store());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a regular file"), std::string::npos) << err.message();
  ASSERT_EQ(::unlink(conf.c_str()), 0);

  WriteFile("etc/config.yaml", "Region: x\n" + std::string(17 << 20, '#'));
  err = config::ReadConfig(store());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("larger than 16 MiB"), std::string::npos) << err.message();

  // A few hundred bytes of aliases that stand for billions of nodes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  ASSERT_LT(bomb.size(), 500u);
  WriteFile("etc/config.yaml", bomb);
  err = config::ReadConfig(store());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("expands past"), std::string::npos) << err.message();
}

// A document whose alias refers to a node holding it, or that nests past
// the bound (in its text or through aliases), is refused like any
// unreadable file, never walked until the stack runs out.
TEST_F(ConfigFileTest, SelfReferencingAndDeeplyNestedConfigurationsAreRefused) {
  const std::string kHolds = "an alias refers to a node that holds it";
  const std::string kDeep = "nests deeper than 64 levels";
  auto nested = [](size_t levels) { return std::string(levels, '[') + "x" + std::string(levels, ']'); };
  // Anchors of 20 levels each, every one inside the next: few levels in
  // the text, 100 once followed.
  std::string chain = "a0: &a0 " + nested(20) + "\n";
  for (int i = 1; i < 5; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(20, '[') + "*a" +
             std::to_string(i - 1) + std::string(20, ']') + "\n";
  }
  struct Case {
    std::string doc, error;
  } cases[] = {
      {"IntakeKey: &k [*k]\n", kHolds},
      {"Roles: &r [*r]\n", kHolds},
      {"&m {IntakeKey: k, self: *m}\n", kHolds},
      {"IntakeKey: k\nLogFiles:\n  - &f {path: /var/log/x, again: [*f]}\n", kHolds},
      {"? &k [*k]\n: v\n", kHolds},
      {"IntakeKey: " + nested(100) + "\n", kDeep},
      {chain, kDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 60));
    WriteFile("etc/config.yaml", c.doc);
    auto err = config::ReadConfig(store());
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Is(config::ErrConfigFileNotFound()));
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    EXPECT_EQ(err.message().rfind("While parsing config", 0), 0u) << err.message();
  }
  // Nesting a configuration may need, and aliases of it used again, read.
  WriteFile("etc/config.yaml",
            "IntakeKey: k\nrule: &r {field: a, operator: eq, value: [1, [2, [3]]]}\n"
            "OptimizationRules:\n  - {uuid: u1, filters: [*r, *r], action: ignore}\n  - {uuid: u2, filters: [*r]}\n");
  ASSERT_FALSE(config::ReadConfig(store()));
  EXPECT_EQ(store().GetString("IntakeKey"), "k");
}

// Values the agent writes back into the file read back as they were, in
// the file and its backup: each awkward text goes through the migration
// that adds the roles, then a fresh read.
TEST_F(ConfigFileTest, WrittenTextsReadBackIdentically) {
  const std::string texts[] = {"a:\r",
                               "a:\n",
                               "a\r\nb",
                               "key: value",
                               "x #y",
                               "#x",
                               " lead",
                               "trail ",
                               "\tt",
                               "t\t",
                               "yes",
                               "no",
                               "~",
                               "null",
                               "0x1",
                               "1e3",
                               "0o7",
                               "- x",
                               "[a]",
                               "{a: b}",
                               "&a",
                               "*a",
                               "!t",
                               "|",
                               ">",
                               "'",
                               "\"",
                               "%x",
                               "@x",
                               "`x",
                               "a\tb: c",
                               "\xc3\xa9t\xc3\xa9",
                               "",
                               "?",
                               "? x",
                               ": x",
                               "x:",
                               "---",
                               "...",
                               "a\x01b",
                               "\xe2\x80\xa8"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    NewStore();
    (void)std::system(("rm -rf '" + root_ + "/etc' '" + root_ + "/var'").c_str());
    store().Set("AgentName", text);
    store().Set("IntakeKey", "k");
    ASSERT_FALSE(config::WriteConfig(store()));
    NewStore();
    ASSERT_FALSE(config::ReadConfig(store())) << ReadFile("etc/config.yaml");
    ASSERT_EQ(store().GetString("AgentName"), text);
    config::UpgradeConfigFile(store());  // adds "Roles" and writes both copies
    for (const char* rel : {"etc/config.yaml", "var/backup/config.yaml"}) {
      Value v = Parsed(rel);
      EXPECT_EQ(v["agentname"], text) << rel << ":\n" << ReadFile(rel);
      EXPECT_EQ(v["roles"], Value::parse(R"(["event-collector"])")) << rel;
    }
  }
  // Bytes that are not UTF-8 are kept where a plain form holds them.
  NewStore();
  store().Set("AgentName", std::string("x\xff\xfe y"));
  ASSERT_FALSE(config::WriteConfig(store()));
  NewStore();
  ASSERT_FALSE(config::ReadConfig(store()));
  EXPECT_EQ(store().GetString("AgentName"), std::string("x\xff\xfe y"));
}

// A value no YAML form holds is refused before the rename: the file that
// reads back stays in place.
TEST_F(ConfigFileTest, UnwritableValueLeavesTheFileInPlace) {
  WriteFile("etc/config.yaml", "IntakeKey: k\n");
  ASSERT_FALSE(config::ReadConfig(store()));
  store().Set("AgentName", std::string("\xff: \r\n#"));
  auto err = config::WriteConfig(store());
  if (!err) {
    NewStore();
    ASSERT_FALSE(config::ReadConfig(store()));
    EXPECT_EQ(store().GetString("AgentName"), std::string("\xff: \r\n#"));
    return;
  }
  EXPECT_EQ(err.message(), "the written configuration does not read back as written");
  EXPECT_EQ(ReadFile("etc/config.yaml"), "IntakeKey: k\n");
}

TEST_F(ConfigFileTest, ReadReplacesTheFileLayer) {
  WriteFile("etc/config.yaml", "Region: one\nToken: t\n");
  ASSERT_FALSE(config::ReadConfig(store()));
  WriteFile("etc/config.yaml", "Region: two\n");
  ASSERT_FALSE(config::ReadConfig(store()));
  EXPECT_EQ(store().GetString("Region"), "two");
  EXPECT_FALSE(store().IsSet("Token"));
}

TEST_F(ConfigFileTest, WriteConfigWritesBothCopiesAtomicallyWithOwnerOnlyMode) {
  ASSERT_FALSE(store().LoadYaml("IntakeKey: secret\nAudit:\n  Num_Consumers: 5\n"));
  store().Set("Roles", Value::array({"event-collector", "playbook-runner"}));
  store().Set("audit.rules", "-w /etc/passwd -p wa");
  store().SetDefault("LogMaxSize", 100);
  store().Set("Flag", "true");  // a text that looks like a boolean stays a text
  ASSERT_FALSE(config::WriteConfig(store()));
  for (const char* rel : {"etc/config.yaml", "var/backup/config.yaml"}) {
    EXPECT_EQ(Mode(rel), 0600u) << rel;
    EXPECT_EQ(Mode(utils::DirName(rel)), 0700u) << rel;
    Value v = Parsed(rel);
    EXPECT_EQ(v["intakekey"], "secret") << rel;
    EXPECT_EQ(v["audit"]["num_consumers"], 5);
    EXPECT_EQ(v["audit"]["rules"], "-w /etc/passwd -p wa");
    EXPECT_EQ(v["roles"], Value::parse(R"(["event-collector","playbook-runner"])"));
    EXPECT_EQ(v["logmaxsize"], 100);
    EXPECT_EQ(v["flag"], "true");
  }
  // Read back through the store, the values are the same.
  Value before = store().AllSettings();
  NewStore();
  ASSERT_FALSE(config::ReadConfig(store()));
  EXPECT_EQ(Unordered(store().AllSettings()), Unordered(before));
}

TEST_F(ConfigFileTest, WriteConfigOverExistingFileTightensItsMode) {
  WriteFile("etc/config.yaml", "IntakeKey: old\n");
  ASSERT_EQ(Mode("etc/config.yaml"), 0644u);
  ASSERT_FALSE(config::ReadConfig(store()));
  store().Set("IntakeKey", "new");
  ASSERT_FALSE(config::WriteConfig(store()));
  EXPECT_EQ(Mode("etc/config.yaml"), 0600u);
  EXPECT_EQ(Parsed("etc/config.yaml")["intakekey"], "new");
}

TEST_F(ConfigFileTest, WriteConfigFailureReturnsErrorAndLeavesBackup) {
  WriteFile("var/backup/config.yaml", "IntakeKey: backup\n");
  // The configuration directory cannot be made: its parent is a file.
  WriteFile("blocker", "x");
  config::SetDirsForTest(
      {root_ + "/opt", root_ + "/blocker/etc", root_ + "/var/backup", root_ + "/var", root_ + "/log", ""});
  store().Set("IntakeKey", "new");
  auto err = config::WriteConfig(store());
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile("var/backup/config.yaml"), "IntakeKey: backup\n");
  EXPECT_EQ(logs_->With("Impossible to create the directories to move the config file to").size(), 1u);
}

TEST_F(ConfigFileTest, BackupWriteFailureIsOnlyLogged) {
  WriteFile("blocker", "x");
  config::SetDirsForTest(
      {root_ + "/opt", root_ + "/etc", root_ + "/blocker/backup", root_ + "/var", root_ + "/log", ""});
  store().Set("IntakeKey", "k");
  EXPECT_FALSE(config::WriteConfig(store()));
  EXPECT_TRUE(Exists("etc/config.yaml"));
  EXPECT_EQ(logs_->With("Impossible to create the directories to move the config file to").size(), 1u);
}

TEST_F(ConfigFileTest, UpgradeAddsDefaultRolesAndRewritesBothCopies) {
  WriteFile("etc/config.yaml", "IntakeKey: k\n");
  ASSERT_FALSE(config::ReadConfig(store()));
  config::UpgradeConfigFile(store());
  EXPECT_EQ(store().GetStringSlice("Roles"), std::vector<std::string>{"event-collector"});
  for (const char* rel : {"etc/config.yaml", "var/backup/config.yaml"}) {
    EXPECT_EQ(Parsed(rel)["roles"], Value::parse(R"(["event-collector"])")) << rel;
    EXPECT_EQ(Parsed(rel)["intakekey"], "k") << rel;
  }
}

TEST_F(ConfigFileTest, UpgradeKeepsAnEmptyRolesList) {
  WriteFile("etc/config.yaml", "IntakeKey: k\nRoles: []\n");
  ASSERT_FALSE(config::ReadConfig(store()));
  config::UpgradeConfigFile(store());
  EXPECT_TRUE(store().GetStringSlice("Roles").empty());
  EXPECT_TRUE(store().IsSet("Roles"));
  // Nothing changed: the file is copied to the backup as it is.
  EXPECT_EQ(ReadFile("etc/config.yaml"), "IntakeKey: k\nRoles: []\n");
  EXPECT_EQ(ReadFile("var/backup/config.yaml"), "IntakeKey: k\nRoles: []\n");
  EXPECT_EQ(Mode("var/backup/config.yaml"), 0600u);
}

TEST_F(ConfigFileTest, UpgradeRemovesLegacyKeysAndWritesValuesInForce) {
  store().BindEnvironment();
  ScopedEnv env("SERVERURL", "https://env.example");
  WriteFile("etc/config.yaml",
            "IntakeKey: k\nPublicKey: pub\nprivatekey: priv\nSigningKey: sig\nRoles: [playbook-runner]\n"
            "Audit:\n  Rules: \"-a always,exit\"\n");
  ASSERT_FALSE(config::ReadConfig(store()));
  config::UpgradeConfigFile(store());
  for (const char* k : {"publickey", "privatekey", "signingkey"}) EXPECT_FALSE(store().IsSet(k)) << k;
  for (const char* rel : {"etc/config.yaml", "var/backup/config.yaml"}) {
    Value v = Parsed(rel);
    EXPECT_EQ(Unordered(v), nlohmann::json::parse(R"({"audit":{"rules":"-a always,exit"},"intakekey":"k",
                                 "roles":["playbook-runner"],"serverurl":"https://env.example"})"))
        << rel << ":\n"
        << ReadFile(rel);
  }
  EXPECT_EQ(store().GetString("audit.rules"), "-a always,exit");
}

TEST_F(ConfigFileTest, UpgradeRestoresAMissingFileFromBackup) {
  WriteFile("var/backup/config.yaml", "IntakeKey: k\nRoles: [event-collector]\n");
  ASSERT_FALSE(config::ReadConfig(store()));  // finds the backup
  config::UpgradeConfigFile(store());
  EXPECT_EQ(logs_->With("No config file found, restoring from backup").size(), 1u);
  EXPECT_EQ(logs_->With("No config file found, restoring from backup")[0]["level"], "warn");
  EXPECT_EQ(ReadFile("etc/config.yaml"), "IntakeKey: k\nRoles: [event-collector]\n");
  EXPECT_EQ(Mode("etc/config.yaml"), 0600u);
  EXPECT_EQ(Mode("etc"), 0700u);
}

TEST_F(ConfigFileTest, UpgradeOverwritesTheBackupOnEveryStart) {
  WriteFile("etc/config.yaml", "IntakeKey: current\nRoles: [event-collector]\n");
  WriteFile("var/backup/config.yaml", "IntakeKey: stale\n");
  ASSERT_FALSE(config::ReadConfig(store()));
  config::UpgradeConfigFile(store());
  EXPECT_EQ(ReadFile("var/backup/config.yaml"), "IntakeKey: current\nRoles: [event-collector]\n");
}

TEST_F(ConfigFileTest, UpgradeWithNeitherCopyLogsTheReadError) {
  WriteFile("work/config.yaml", "IntakeKey: k\nRoles: []\n");  // found in "."
  ASSERT_FALSE(config::ReadConfig(store()));
  config::UpgradeConfigFile(store());
  EXPECT_EQ(logs_->With("Error reading backup config file").size(), 1u);
  EXPECT_FALSE(Exists("etc/config.yaml"));
}

TEST_F(ConfigFileTest, CopyDirRecreatesTreeAndRefusesExistingFiles) {
  WriteFile("old/a.yaml", "a");
  WriteFile("old/sub/b", "b");
  ASSERT_EQ(::chmod((root_ + "/old/a.yaml").c_str(), 0400), 0);
  ASSERT_FALSE(config::CopyDir(root_ + "/old", root_ + "/new/conf"));
  EXPECT_EQ(ReadFile("new/conf/a.yaml"), "a");
  EXPECT_EQ(ReadFile("new/conf/sub/b"), "b");
  EXPECT_EQ(Mode("new/conf/a.yaml"), 0600u) << "source bits plus owner read and write";
  EXPECT_EQ(Mode("new/conf/sub"), 0700u);
  EXPECT_TRUE(config::CopyDir(root_ + "/old", root_ + "/new/conf")) << "files are created exclusively";
  ASSERT_EQ(::symlink("/etc/hostname", (root_ + "/old/link").c_str()), 0);
  auto err = config::CopyDir(root_ + "/old", root_ + "/other");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("link"), std::string::npos) << err.message();
}

TEST_F(ConfigFileTest, RestoreOldConfOnlyWhenConfigDirIsMissing) {
  config::RestoreOldConfIfNeeded();  // no old directory on Linux: nothing happens
  EXPECT_FALSE(Exists("etc"));
  WriteFile("legacy/config.yaml", "IntakeKey: legacy\n");
  config::SetDirsForTest(
      {root_ + "/opt", root_ + "/etc", root_ + "/var/backup", root_ + "/var", root_ + "/log", root_ + "/legacy"});
  config::RestoreOldConfIfNeeded();
  EXPECT_EQ(ReadFile("etc/config.yaml"), "IntakeKey: legacy\n");
  WriteFile("legacy/config.yaml", "IntakeKey: newer\n");
  config::RestoreOldConfIfNeeded();
  EXPECT_EQ(ReadFile("etc/config.yaml"), "IntakeKey: legacy\n") << "an existing directory is left alone";
}

}  // namespace
