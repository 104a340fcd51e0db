#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "config/identity.h"
#include "fixture.h"

namespace {

using config::Value;

// Mappings compared without regard to key order.
nlohmann::json Unordered(const Value& v) { return nlohmann::json::parse(v.dump()); }
using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using testutil::ScopedEnv;

class StoreTest : public testutil::ConfigFixture {};

TEST_F(StoreTest, LayersHighestFirst) {
  ASSERT_FALSE(store().LoadYaml("Region: file\nToken: file-token\n"));
  store().SetDefault("Region", "default");
  store().SetDefault("LogLevel", "info");
  EXPECT_EQ(store().GetString("Region"), "file") << "file over default";
  EXPECT_EQ(store().GetString("LogLevel"), "info") << "default when nothing else";
  store().Set("Region", "set");
  EXPECT_EQ(store().GetString("Region"), "set") << "set over file";
  store().BindEnv("Token", "AGENT_TEST_TOKEN");
  {
    ScopedEnv env("AGENT_TEST_TOKEN", "from-env");
    EXPECT_EQ(store().GetString("Token"), "from-env") << "env over file";
    store().Set("Token", "set-token");
    EXPECT_EQ(store().GetString("Token"), "set-token") << "set over env";
  }
  EXPECT_EQ(store().GetString("Missing"), "");
  EXPECT_FALSE(store().IsSet("Missing"));
  EXPECT_TRUE(store().IsSet("LogLevel")) << "defaults count for IsSet";
}

TEST_F(StoreTest, EnvironmentBindingWithEmptyVariableCountsAsAbsent) {
  store().BindEnvironment();
  ASSERT_FALSE(store().LoadYaml("audit:\n  num_consumers: 100\n"));
  {
    ScopedEnv env("AUDIT_NUM_CONSUMERS", "500");
    EXPECT_EQ(store().GetInt("audit.num_consumers"), 500);
    EXPECT_EQ(store().Get("audit")["num_consumers"], "500") << "a sub-tree read sees the binding too";
  }
  {
    ScopedEnv env("AUDIT_NUM_CONSUMERS", "");
    EXPECT_EQ(store().GetInt("audit.num_consumers"), 100);
  }
  struct Case {
    const char* var;
    const char* key;
  } bindings[] = {{"AUDIT_EVENT_BUFFER_SIZE", "audit.event_buffer_size"},
                  {"INTAKEBATCHURL", "IntakeBatchUrl"},
                  {"CNCENABLED", "CnCEnabled"},
                  {"SERVERURL", "ServerUrl"}};
  for (const auto& b : bindings) {
    ScopedEnv env(b.var, "v-1");
    EXPECT_EQ(store().GetString(b.key), "v-1") << b.var;
  }
}

TEST_F(StoreTest, KeysAreCaseInsensitiveAndDotted) {
  ASSERT_FALSE(store().LoadYaml("intakekey: abc\nAUDIT:\n  Num_Consumers: 7\n"));
  for (const char* k : {"IntakeKey", "intakekey", "INTAKEKEY"}) EXPECT_EQ(store().GetString(k), "abc") << k;
  EXPECT_EQ(store().GetInt("audit.num_consumers"), 7);
  EXPECT_EQ(store().GetInt("Audit.NUM_CONSUMERS"), 7);
  store().Set("AUDIT.Rules", "-w /etc");
  EXPECT_EQ(store().GetString("audit.rules"), "-w /etc");
  EXPECT_EQ(store().GetInt("audit.num_consumers"), 7) << "setting a sibling keeps the file's entry";
  Value audit = store().Get("audit");
  EXPECT_EQ(Unordered(audit), nlohmann::json::parse(R"({"num_consumers":7,"rules":"-w /etc"})"));
}

TEST_F(StoreTest, ScalarInHigherLayerShadowsNestedKeys) {
  ASSERT_FALSE(store().LoadYaml("audit:\n  num_consumers: 7\n"));
  store().Set("audit", "off");
  EXPECT_FALSE(store().IsSet("audit.num_consumers"));
  EXPECT_EQ(store().GetString("audit"), "off");
}

TEST_F(StoreTest, BoolConversions) {
  struct Case {
    Value v;
    bool want;
  } cases[] = {
      {true, true},     {false, false}, {1, true},       {0, false},   {-3, true},       {0.5, true},
      {0.0, false},     {"1", true},    {"t", true},     {"T", true},  {"TRUE", true},   {"true", true},
      {"True", true},   {"0", false},   {"f", false},    {"F", false}, {"FALSE", false}, {"false", false},
      {"False", false}, {"yes", false}, {"tRUE", false}, {"", false},  {Value(), false}, {Value::array({true}), false},
  };
  for (const auto& c : cases) {
    store().Set("Flag", c.v);
    EXPECT_EQ(store().GetBool("Flag"), c.want) << c.v.dump();
  }
}

TEST_F(StoreTest, IntConversions) {
  struct Case {
    Value v;
    int64_t want;
  } cases[] = {
      {5, 5},
      {-5, -5},
      {2.9, 2},
      {-2.9, -2},
      {"42", 42},
      {"0x1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b11", 3},
      {"-10", -10},
      {"12abc", 0},
      {"", 0},
      {true, 0},
      {"1.5", 0},
      {Value(), 0},
      {1e300, 0},
      {Value::array({1}), 0},
  };
  for (const auto& c : cases) {
    store().Set("Num", c.v);
    EXPECT_EQ(store().GetInt("Num"), c.want) << c.v.dump();
  }
}

// A configured value that does not convert to its key's type used to read
// as zero (a batch size of 0, a flush every 0 ns): the key's default is
// used instead and a warning names the key, never the value.
TEST_F(StoreTest, UnconvertibleValuesGiveTheDefaultWithAWarning) {
  struct Case {
    const char* key;
    Value v;
    std::function<void()> check;
  } cases[] = {
      {"MaxNumEvents", "s3cr3t-250", [&] { EXPECT_EQ(store().GetInt("MaxNumEvents"), 250); }},
      {"MaxNumEvents", 1e30, [&] { EXPECT_EQ(store().GetInt("MaxNumEvents"), 250); }},
      {"MaxNumEvents", Value::array({1}), [&] { EXPECT_EQ(store().GetInt("MaxNumEvents"), 250); }},
      {"MaxNumEvents", true, [&] { EXPECT_EQ(store().GetInt("MaxNumEvents"), 250); }},
      {"EventBufferCacheSize", 18446744073709551615ull,
       [&] { EXPECT_EQ(store().GetInt("EventBufferCacheSize"), 100); }},
      {"FlushInterval", "s3cr3t-fast", [&] { EXPECT_EQ(store().GetDuration("FlushInterval"), 5s); }},
      {"DisableAutoUpdate", "s3cr3t-maybe", [&] { EXPECT_FALSE(store().GetBool("DisableAutoUpdate")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    const size_t mark = logs_->Size();
    store().Set(c.key, c.v);
    c.check();
    auto all = logs_->Entries();
    ASSERT_EQ(all.size(), mark + 1);
    EXPECT_EQ(all[mark]["message"], "Configuration value cannot be converted or is out of range, the default is used");
    EXPECT_EQ(all[mark]["level"], "warn");
    EXPECT_EQ(all[mark]["key"], c.key);
    EXPECT_EQ(all[mark].dump().find("s3cr3t"), std::string::npos) << all[mark].dump();
  }
  // Values that convert say nothing.
  const size_t mark = logs_->Size();
  store().Set("MaxNumEvents", "0x10");
  EXPECT_EQ(store().GetInt("MaxNumEvents"), 16);
  store().Set("FlushInterval", "");
  EXPECT_EQ(store().GetDuration("FlushInterval"), 0ns);
  EXPECT_EQ(logs_->Size(), mark);
}

TEST_F(StoreTest, RoleSettingsThatRunNothingAreLoggedAtError) {
  struct Case {
    std::string yaml;
    std::vector<std::string> want;  // messages logged
  } cases[] = {
      {"Roles: [event-collector]\n", {"The role needs an IntakeKey and none is configured: it does not run"}},
      {"Roles: [compliance-collector]\nIntakeKey: \"\"\n",
       {"The role needs an IntakeKey and none is configured: it does not run"}},
      {"Roles: [event-colector]\nIntakeKey: k\n",
       {"No known role in Roles (event-collector, playbook-runner, compliance-collector): none runs"}},
      {"Roles: [event-collector]\nIntakeKey: k\n", {}},
      {"Roles: [playbook-runner]\n", {}},
      {"Roles: []\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    NewStore();
    const size_t mark = logs_->Size();
    ASSERT_FALSE(store().LoadYaml(c.yaml));
    EXPECT_EQ(config::LogRoleProblems(store()), static_cast<int>(c.want.size()));
    std::vector<std::string> got;
    auto all = logs_->Entries();
    for (size_t i = mark; i < all.size(); ++i) {
      const auto& e = all[i];
      EXPECT_EQ(e["level"], "error");
      got.push_back(e["message"]);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(StoreTest, DurationConversions) {
  struct Case {
    Value v;
    nanoseconds want;
  } cases[] = {
      {"10s", 10s}, {"30m", 30min},      {"1h30m", 90min},    {"250ms", 250ms},     {"1.5h", 90min},
      {"2us", 2us}, {"2\xC2\xB5s", 2us}, {"2\xCE\xBCs", 2us}, {"-1m", -1min},       {"10", 10ns},
      {10, 10ns},   {"0", 0ns},          {"abc", 0ns},        {"5 s", 0ns},         {"1x", 0ns},
      {"", 0ns},    {true, 0ns},         {Value(), 0ns},      {"9999999999h", 0ns},
  };
  for (const auto& c : cases) {
    store().Set("D", c.v);
    EXPECT_EQ(store().GetDuration("D").count(), c.want.count()) << c.v.dump();
  }
}

TEST_F(StoreTest, StringAndStringListConversions) {
  struct StrCase {
    Value v;
    std::string want;
  } strs[] = {
      {"x", "x"},    {true, "true"},           {12, "12"}, {-3, "-3"}, {1.5, "1.5"}, {1e21, "1000000000000000000000"},
      {Value(), ""}, {Value::array({"a"}), ""}};
  for (const auto& c : strs) {
    store().Set("S", c.v);
    EXPECT_EQ(store().GetString("S"), c.want) << c.v.dump();
  }
  struct ListCase {
    Value v;
    std::vector<std::string> want;
  } lists[] = {
      {Value::array({"a", 1, true}), {"a", "1", "true"}},
      {" /tmp/a  /tmp/b\t/c ", {"/tmp/a", "/tmp/b", "/c"}},
      {"a,b", {"a,b"}},
      {"", {}},
      {Value::array(), {}},
      {Value(), {}},
      {5, {}},
  };
  for (const auto& c : lists) {
    store().Set("L", c.v);
    EXPECT_EQ(store().GetStringSlice("L"), c.want) << c.v.dump();
  }
  store().Set("Region", "EU-West");
  EXPECT_EQ(store().GetLowerString("Region"), "eu-west");
}

TEST_F(StoreTest, SetAndDefaultLowerCaseMappingKeys) {
  store().Set("Outer", Value::parse(R"({"Inner":{"DeepKey":1},"List":[{"KeepCase":2}]})"));
  EXPECT_EQ(store().GetInt("outer.inner.deepkey"), 1);
  // Mappings inside lists keep their keys (record decoding ignores case).
  EXPECT_EQ(store().Get("outer.list"), Value::parse(R"([{"KeepCase":2}])"));
}

TEST_F(StoreTest, AllSettingsMergesEveryLayer) {
  store().BindEnv("ServerUrl", "AGENT_TEST_SERVERURL");
  ScopedEnv env("AGENT_TEST_SERVERURL", "https://env.example");
  ASSERT_FALSE(store().LoadYaml("IntakeKey: k\naudit:\n  num_consumers: 3\nnothing:\n"));
  store().SetDefault("audit.event_buffer_size", 16384);
  store().Set("Roles", Value::array({"event-collector"}));
  Value want = Value::parse(R"({"audit":{"event_buffer_size":16384,"num_consumers":3},"intakekey":"k",
                               "serverurl":"https://env.example","roles":["event-collector"]})");
  Value got = store().AllSettings();
  EXPECT_EQ(got.size(), want.size()) << got.dump();
  for (const auto& [k, v] : want.items()) EXPECT_EQ(got[k], v) << k;
  EXPECT_FALSE(got.contains("nothing")) << "a key without value is not written";
}

struct LogFile {
  std::string FilePath, IntakeKey, Encoding;
  bool Enabled = false;
  int64_t Limit = 0;
  std::chrono::nanoseconds Every{0};
  std::vector<std::string> Tags;
};

config::RecordFields<LogFile> LogFileFields() {
  config::RecordFields<LogFile> f;
  f.Str("FilePath", &LogFile::FilePath)
      .Str("IntakeKey", &LogFile::IntakeKey)
      .Str("Encoding", &LogFile::Encoding)
      .Bool("Enabled", &LogFile::Enabled)
      .Int("Limit", &LogFile::Limit)
      .Dur("Every", &LogFile::Every)
      .Strs("Tags", &LogFile::Tags);
  return f;
}

TEST_F(StoreTest, UnmarshalKeyIntoListOfRecords) {
  ASSERT_FALSE(store().LoadYaml(R"(
LogFiles:
  - filepath: /var/log/*.log
    INTAKEKEY: key-1
    Encoding: utf-8
    enabled: "true"
    limit: "0x10"
    every: 1m30s
    tags: a,b
    unknown: ignored
  - FilePath: /srv/app.log
    IntakeKey: key-2
    Enabled: 1
    Limit: 2.0
    Every: 15
    Tags: [x, 2]
)"));
  std::vector<LogFile> files;
  ASSERT_FALSE(store().UnmarshalKey("logfiles", files, LogFileFields()));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].FilePath, "/var/log/*.log");
  EXPECT_EQ(files[0].IntakeKey, "key-1");
  EXPECT_EQ(files[0].Encoding, "utf-8");
  EXPECT_TRUE(files[0].Enabled);
  EXPECT_EQ(files[0].Limit, 16);
  EXPECT_EQ(files[0].Every, 90s);
  EXPECT_EQ(files[0].Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(files[1].FilePath, "/srv/app.log");
  EXPECT_TRUE(files[1].Enabled);
  EXPECT_EQ(files[1].Limit, 2);
  EXPECT_EQ(files[1].Every, 15ns);
  EXPECT_EQ(files[1].Tags, (std::vector<std::string>{"x", "2"}));
}

TEST_F(StoreTest, UnmarshalKeyIntoOneRecordAndErrors) {
  ASSERT_FALSE(store().LoadYaml("one:\n  FilePath: /a\n  Limit: 3\n"));
  LogFile one;
  ASSERT_FALSE(store().UnmarshalKey("one", one, LogFileFields()));
  EXPECT_EQ(one.FilePath, "/a");
  EXPECT_EQ(one.Limit, 3);

  struct Case {
    const char* yaml;
    const char* error_part;
  } cases[] = {
      {"bad:\n  - Limit: many\n", "'Limit'"},  {"bad:\n  - Enabled: maybe\n", "'Enabled'"},
      {"bad:\n  - Every: soon\n", "'Every'"},  {"bad:\n  - Tags: {a: 1}\n", "'Tags'"},
      {"bad: just-text\n", "expected a list"}, {"bad:\n  - plain\n", "expected a map"},
  };
  for (const auto& c : cases) {
    NewStore();
    ASSERT_FALSE(store().LoadYaml(c.yaml));
    std::vector<LogFile> files{LogFile{"keep"}};
    auto err = store().UnmarshalKey("bad", files, LogFileFields());
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
    EXPECT_EQ(files.size(), 1u) << "a failed decode leaves the target as it was";
  }
  std::vector<LogFile> none;
  EXPECT_FALSE(store().UnmarshalKey("absent", none, LogFileFields()));
  EXPECT_TRUE(none.empty());
}

TEST_F(StoreTest, ExpandEnv) {
  ScopedEnv a("AGENT_TEST_A", "alpha");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/x/$AGENT_TEST_A/y", "/x/alpha/y"},
      {"/x/${AGENT_TEST_A}y", "/x/alphay"},
      {"$AGENT_TEST_UNSET_VAR/z", "/z"},
      {"/etc/endpoint-agent", "/etc/endpoint-agent"},
      {"cost: $", "cost: $"},
      {"a$/b", "a$/b"},
      {"${}x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::ExpandEnv(c.in), c.want) << c.in;
}

}  // namespace
