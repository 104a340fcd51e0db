#include "libaudit/aucoalesce/normalize.h"

#include <gtest/gtest.h>

#include <set>

namespace aucoalesce {
namespace {

const NormalizationTables& Tables() { return BuiltInTables(); }

TEST(BuiltInMappings, LoadsWithTheDocumentedCounts) {
  const auto& t = Tables();
  const auto& entries = t.Entries();
  EXPECT_EQ(entries.size(), 144u);
  EXPECT_EQ(t.SyscallCount(), 108u);
  EXPECT_EQ(t.RecordTypeCount(), 107u);

  size_t with_action = 0, with_hints = 0, alerts = 0, with_mappings = 0, with_source_ip = 0, both = 0;
  std::set<std::string> verbs;
  for (const auto& e : entries) {
    if (!e.Action.empty()) {
      ++with_action;
      verbs.insert(e.Action);
    }
    if (!e.ECS.Kind.empty() || !e.ECS.Category.empty() || !e.ECS.Type.empty()) ++with_hints;
    if (e.ECS.Kind == "alert") ++alerts;
    if (!e.ECS.Mappings.empty()) ++with_mappings;
    if (!e.SourceIP.empty()) ++with_source_ip;
    if (!e.Syscalls.empty() && !e.RecordTypes.empty()) ++both;
  }
  EXPECT_EQ(with_action, 143u);
  EXPECT_EQ(verbs.size(), 138u);
  EXPECT_EQ(with_hints, 125u);
  EXPECT_EQ(alerts, 22u);
  EXPECT_EQ(with_mappings, 20u);
  EXPECT_EQ(with_source_ip, 5u);
  EXPECT_EQ(both, 2u);
}

TEST(BuiltInMappings, AvcIsTheOnlyRecordTypeWithTwoEntriesSelinuxFirst) {
  const auto& avc = Tables().RecordType("AVC");
  ASSERT_EQ(avc.size(), 2u);
  EXPECT_EQ(avc[0]->Action, "violated-selinux-policy");
  EXPECT_EQ(avc[0]->HasFields, Strings{"seresult"});
  EXPECT_EQ(avc[1]->Action, "violated-apparmor-policy");
  EXPECT_EQ(avc[1]->HasFields, Strings{"apparmor"});
  EXPECT_EQ(avc[1]->Object.What, "policy");
  EXPECT_EQ(avc[1]->Object.SecondaryFieldName, (Strings{"requested_mask", "denied_mask", "capname"}));
}

TEST(BuiltInMappings, EntriesNamingSyscallsAndRecordTypesAreOneObject) {
  const auto& t = Tables();
  EXPECT_EQ(t.Syscall("init_module"), t.RecordType("KERN_MODULE").at(0));
  EXPECT_EQ(t.Syscall("finit_module"), t.Syscall("init_module"));
  EXPECT_EQ(t.Syscall("clock_settime"), t.RecordType("TIME_INJOFFSET").at(0));
  EXPECT_EQ(t.Syscall("adjtimex"), t.RecordType("TIME_ADJNTPVAL").at(0));
}

// Spot checks of entries whose shape carries behaviour: merged profiles,
// path indexes, candidate lists and mapping orders.
TEST(BuiltInMappings, EntriesHaveTheirDocumentedShape) {
  const auto& t = Tables();
  const Normalization* star = t.Syscall("*");
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->Action, "");
  EXPECT_EQ(star->ECS.Category, Strings{"process"});
  EXPECT_EQ(star->ECS.Type, Strings{"info"});

  const Normalization* mkdir = t.Syscall("mkdirat");
  ASSERT_NE(mkdir, nullptr);
  EXPECT_EQ(mkdir->Action, "created-directory");
  EXPECT_EQ(mkdir->Object.What, "file");
  EXPECT_EQ(mkdir->Object.PathIndex, 1);
  EXPECT_EQ(t.Syscall("renameat2")->Object.PathIndex, 2);
  EXPECT_EQ(t.Syscall("mount")->Object.What, "filesystem");
  EXPECT_EQ(t.Syscall("openat")->Action, "opened-file");
  EXPECT_EQ(t.Syscall("openat")->ECS.Type, Strings{"info"});
  EXPECT_EQ(t.Syscall("connect")->ECS.Type, (Strings{"connection", "start"}));
  EXPECT_EQ(t.Syscall("exit_group")->How, Strings{"syscall"});
  EXPECT_EQ(t.Syscall("shmget")->ECS.Category, Strings{});

  const Normalization* login = t.RecordType("USER_LOGIN").at(0);
  EXPECT_EQ(login->Action, "logged-in");
  EXPECT_EQ(login->Object.What, "user-session");
  EXPECT_EQ(login->Subject.PrimaryFieldName, Strings{"auid"});
  EXPECT_EQ(login->Subject.SecondaryFieldName, (Strings{"acct", "id", "uid"}));
  EXPECT_EQ(login->Object.PrimaryFieldName, Strings{"terminal"});
  EXPECT_EQ(login->Object.SecondaryFieldName, (Strings{"addr", "hostname"}));
  EXPECT_EQ(login->How, (Strings{"exe", "terminal"}));
  EXPECT_EQ(login->SourceIP, Strings{"addr"});
  EXPECT_EQ(login->ECS.Category, Strings{"authentication"});
  EXPECT_EQ(login->ECS.Type, Strings{"start"});
  ASSERT_EQ(login->ECS.Mappings.size(), 2u);
  EXPECT_EQ(login->ECS.Mappings[0].From.kind, ReadReference::Kind::kSubjectPrimary);
  EXPECT_EQ(login->ECS.Mappings[0].To, WriteReference::kUser);
  EXPECT_EQ(login->ECS.Mappings[1].From.kind, ReadReference::Kind::kSubjectSecondary);
  EXPECT_EQ(login->ECS.Mappings[1].To, WriteReference::kUserEffective);

  const Normalization* grp = t.RecordType("GRP_MGMT").at(0);
  ASSERT_EQ(grp->ECS.Mappings.size(), 3u);
  EXPECT_EQ(grp->ECS.Mappings[1].To, WriteReference::kGroup);
  EXPECT_EQ(grp->ECS.Mappings[2].From, (ReadReference{ReadReference::Kind::kUID, "uid"}));
  EXPECT_EQ(grp->ECS.Mappings[2].To, WriteReference::kUserEffective);

  const Normalization* chauthtok = t.RecordType("GRP_CHAUTHTOK").at(0);
  EXPECT_EQ(chauthtok->Object.PrimaryFieldName, Strings{"acct"});
  EXPECT_TRUE(chauthtok->Object.SecondaryFieldName.empty());

  const Normalization* l = t.RecordType("LOGIN").at(0);
  EXPECT_EQ(l->Subject.PrimaryFieldName, (Strings{"old_auid", "old-auid"}));
  EXPECT_EQ(l->Object.PrimaryFieldName, (Strings{"new-auid", "new_auid", "auid"}));
  EXPECT_TRUE(l->How.empty());

  const Normalization* abend = t.RecordType("ANOM_ABEND").at(0);
  EXPECT_EQ(abend->ECS.Kind, "alert");
  EXPECT_EQ(abend->ECS.Category, (Strings{"process", "intrusion_detection"}));
  EXPECT_EQ(abend->ECS.Type, (Strings{"end", "info"}));
  EXPECT_EQ(abend->How, Strings{"sig"});

  EXPECT_EQ(t.RecordType("CONFIG_CHANGE").at(0)->Object.PrimaryFieldName,
            (Strings{"op", "key", "audit_enabled", "audit_pid", "audit_backlog_limit", "audit_failure"}));
  EXPECT_EQ(t.RecordType("ANOM_LOGIN_TIME").at(0)->Object.What, "user-session");
  EXPECT_TRUE(t.RecordType("ANOM_LOGIN_ACCT").at(0)->Object.What.empty());
  EXPECT_TRUE(t.RecordType("NO_SUCH_TYPE").empty());
  EXPECT_EQ(t.Syscall("no_such_syscall"), nullptr);
}

TEST(LoadNormalizationConfig, ScalarAndSequenceDecodeToTheSameList) {
  auto a = DecodeNormalizationConfig("normalizations:\n- action: x\n  how: terminal\n");
  auto b = DecodeNormalizationConfig("normalizations:\n- action: x\n  how: [terminal]\n");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(a->Normalizations.at(0).How, Strings{"terminal"});
  EXPECT_EQ(b->Normalizations.at(0).How, Strings{"terminal"});
}

TEST(LoadNormalizationConfig, DuplicateSyscallFailsWithoutTables) {
  auto r = LoadNormalizationConfig(
      "normalizations:\n"
      "- {action: a, syscalls: [open, read]}\n"
      "- {action: b, syscalls: [write, open]}\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "duplication mappings for syscall open");
}

TEST(LoadNormalizationConfig, RecordTypeDuplicatesNeedHasFieldsOnTheEarlierEntries) {
  struct Case {
    const char* name;
    const char* doc;
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {"first qualified, second not",
       "- {action: a, record_types: AVC, has_fields: x}\n- {action: b, record_types: AVC}\n", ""},
      {"both qualified",
       "- {action: a, record_types: AVC, has_fields: x}\n- {action: b, record_types: AVC, has_fields: y}\n", ""},
      {"first unqualified", "- {action: a, record_types: AVC}\n- {action: b, record_types: AVC, has_fields: y}\n",
       "duplication mappings for record_type AVC without has_fields qualifier"},
      {"third after an unqualified second",
       "- {action: a, record_types: AVC, has_fields: x}\n- {action: b, record_types: AVC}\n"
       "- {action: c, record_types: AVC, has_fields: z}\n",
       "duplication mappings for record_type AVC without has_fields qualifier"},
  };
  for (const auto& c : cases) {
    auto r = LoadNormalizationConfig(std::string("normalizations:\n") + c.doc);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->RecordType("AVC").size(), 2u) << c.name;
      EXPECT_EQ(r->RecordType("AVC")[0]->Action, "a") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(LoadNormalizationConfig, References) {
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  };
  const Case cases[] = {
      {"data.exe", "user", ""},
      {"uid.auid", "user.changes", ""},
      {"object.secondary", "group", ""},
      {"data", "user", "field 'data' is not a valid from-reference for ECS mapping"},
      {"proc.exe", "user", "field 'proc.exe' is not a valid from-reference for ECS mapping"},
      {"subject", "user", "field 'subject' is not a valid from-reference for ECS mapping"},
      {"data.exe", "user.name", "field 'user.name' is not a valid to-reference for ECS mapping"},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("normalizations:\n- action: a\n  ecs:\n    mappings:\n    - from: ") + c.from +
                      "\n      to: " + c.to + "\n";
    auto r = LoadNormalizationConfig(doc);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.from << " -> " << c.to << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.from << " -> " << c.to;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto data = ParseReadReference("data.exe");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->kind, ReadReference::Kind::kData);
  EXPECT_EQ(data->key, "exe");
  auto empty_key = ParseReadReference("uid.");
  ASSERT_TRUE(empty_key.ok());
  EXPECT_EQ(empty_key->kind, ReadReference::Kind::kUID);
  EXPECT_EQ(empty_key->key, "");
}

TEST(LoadNormalizationConfig, UnknownKeysAreIgnored) {
  auto r = LoadNormalizationConfig(
      "macros:\n- &m {what: file}\n"
      "normalizations:\n"
      "- action: a\n  description: words\n  type: whatever\n  object: *m\n  syscalls: open\n"
      "  ecs: {category: file, extra: 1}\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Syscall("open")->Object.What, "file");
  EXPECT_EQ(r->Syscall("open")->ECS.Category, Strings{"file"});
}

TEST(LoadNormalizationConfig, MergeKeysResolveWithOwnKeysWinning) {
  auto r = DecodeNormalizationConfig(
      "macros:\n"
      "- &a {action: from-a, how: a, source_ip: a}\n"
      "- &b {action: from-b, how: b, has_fields: b}\n"
      "normalizations:\n"
      "- <<: *a\n  action: own\n"
      "- <<: [*a, *b]\n"
      "- <<: [*b, *a]\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& n = r->Normalizations;
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].Action, "own");
  EXPECT_EQ(n[0].How, Strings{"a"});
  EXPECT_EQ(n[0].SourceIP, Strings{"a"});
  EXPECT_EQ(n[1].Action, "from-a");  // the earlier merged map wins
  EXPECT_EQ(n[1].HasFields, Strings{"b"});
  EXPECT_EQ(n[2].Action, "from-b");
  EXPECT_EQ(n[2].SourceIP, Strings{"a"});
}

// The mapping document is read through the shared walk: an alias inside
// the node it names, or merge keys whose aliases double at each level (a
// walk of 2^40 maps from a few lines), are refused before any decoding.
TEST(LoadNormalizationConfig, CyclesAndAliasFanOutAreRefused) {
  std::string doubling = "macros:\n- &m0 {action: a}\n";
  for (int i = 1; i <= 40; ++i) {
    doubling +=
        "- &m" + std::to_string(i) + " {<<: [*m" + std::to_string(i - 1) + ", *m" + std::to_string(i - 1) + "]}\n";
  }
  doubling += "normalizations:\n- <<: *m40\n  syscalls: [open]\n";
  struct Case {
    std::string doc, error;
  } cases[] = {
      {"normalizations:\n- &e {action: a, object: {what: *e}}\n", "an alias refers to a node that holds it"},
      {"default: &d {<<: *d}\n", "an alias refers to a node that holds it"},
      {doubling, "expands past"},
  };
  for (const auto& c : cases) {
    auto r = LoadNormalizationConfig(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc.substr(0, 80);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

TEST(LoadNormalizationConfig, MalformedDocumentsFail) {
  const char* docs[] = {
      "normalizations: [\n",                             // broken YAML
      "normalizations:\n- action: a\n  how: {x: y}\n",   // a map where texts belong
      "normalizations:\n- action: [a, b]\n",             // a list where a text belongs
      "normalizations:\n- object: {path_index: one}\n",  // not a number
      "normalizations: {action: a}\n",                   // not a list
      "normalizations:\n- <<: scalar\n  action: a\n",    // merge of a scalar
  };
  for (const char* d : docs) {
    auto r = LoadNormalizationConfig(d);
    EXPECT_FALSE(r.ok()) << d;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace aucoalesce
