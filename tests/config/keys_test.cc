// The key table: the store's last layer, the environment bindings, and the
// README's key list.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/keys.h"
#include "fixture.h"

namespace {

using config::Value;
using testutil::ScopedEnv;
using namespace std::chrono_literals;

TEST(KeyTable, DefaultsAnswerKeysNoLayerHolds) {
  config::Store s;
  EXPECT_EQ(s.GetInt("LogMaxSize"), 100);
  EXPECT_EQ(s.GetInt("logmaxbackups"), 5) << "letter case is ignored";
  EXPECT_TRUE(s.GetBool("LogCompress"));
  EXPECT_TRUE(s.GetBool("ProcessHashEnabled"));
  EXPECT_EQ(s.GetDuration("FlushInterval"), 5s);
  EXPECT_EQ(s.GetDuration("NoEventsThreshold"), 30min);
  EXPECT_EQ(s.GetInt("audit.num_consumers"), 200);
  EXPECT_EQ(s.GetString("DockerHost"), "unix:///var/run/docker.sock");
  EXPECT_TRUE(s.IsSet("EnableDNSResolutions"));
  EXPECT_FALSE(s.GetBool("EnableDNSResolutions"));
  // Keys without a default read as their zero value and count as unset.
  EXPECT_FALSE(s.IsSet("Roles")) << "the start-up migration writes the roles only when absent";
  EXPECT_FALSE(s.IsSet("AutoUpdate"));
  EXPECT_EQ(s.GetString("IntakeKey"), "");
}

TEST(KeyTable, EveryLayerWinsOverTheTable) {
  config::Store s;
  s.SetDefault("LogMaxSize", 7);
  EXPECT_EQ(s.GetInt("LogMaxSize"), 7);
  ASSERT_FALSE(s.LoadYaml("LogMaxBackups: 0\nLogCompress: false\naudit:\n  rules: -D\n"));
  EXPECT_EQ(s.GetInt("LogMaxBackups"), 0) << "an explicit zero is a value";
  EXPECT_FALSE(s.GetBool("LogCompress"));
  EXPECT_EQ(s.GetInt("audit.num_consumers"), 200) << "a sibling in the file does not hide the default";
  s.Set("audit", "off");
  EXPECT_FALSE(s.IsSet("audit.num_consumers")) << "a scalar above the key shadows the default too";
}

TEST(KeyTable, DefaultsAreNeverWritten) {
  config::Store s;
  ASSERT_FALSE(s.LoadYaml("IntakeKey: k\n"));
  EXPECT_EQ(s.AllSettings(), Value::parse(R"({"intakekey":"k"})"));
}

TEST(KeyTable, BindEnvironmentBindsTheTableVariables) {
  config::Store s;
  s.BindEnvironment();
  ASSERT_FALSE(s.LoadYaml("audit:\n  num_consumers: 100\n"));
  for (const auto& k : config::Keys()) {
    if (k.env.empty()) continue;
    ScopedEnv env(k.env.c_str(), "17");
    EXPECT_EQ(s.GetString(k.name), "17") << k.env;
  }
  const char* names[] = {"AUDIT_EVENT_BUFFER_SIZE", "AUDIT_NUM_CONSUMERS", "INTAKEBATCHURL", "CNCENABLED", "SERVERURL"};
  size_t bound = 0;
  for (const auto& k : config::Keys()) bound += !k.env.empty();
  EXPECT_EQ(bound, std::size(names));
  for (const char* n : names) {
    bool found = false;
    for (const auto& k : config::Keys()) found = found || k.env == n;
    EXPECT_TRUE(found) << n;
  }
  ScopedEnv empty("AUDIT_NUM_CONSUMERS", "");
  EXPECT_EQ(s.GetInt("audit.num_consumers"), 100) << "an empty variable counts as absent";
}

TEST(KeyTable, StoresAreIndependent) {
  config::Store a, b;
  a.Set("IntakeKey", "a");
  EXPECT_EQ(b.GetString("IntakeKey"), "");
  EXPECT_EQ(config::Store::Process().GetString("IntakeKey"), config::GetString("IntakeKey"));
}

TEST(KeyTable, NamesAreUniqueAndTypedDefaultsConvert) {
  const auto& keys = config::Keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j)
      EXPECT_FALSE(config::KeyEquals(keys[i].name, keys[j].name)) << keys[i].name;
    const Value& d = keys[i].default_value;
    if (d.is_null()) continue;
    switch (keys[i].type) {
      case config::KeyType::kBool:
        EXPECT_TRUE(d.is_boolean()) << keys[i].name;
        break;
      case config::KeyType::kInt:
        EXPECT_TRUE(d.is_number_integer()) << keys[i].name;
        break;
      case config::KeyType::kDuration:
        EXPECT_TRUE(d.is_string() && config::ParseDuration(d.get<std::string>()).ok()) << keys[i].name;
        break;
      case config::KeyType::kString:
        EXPECT_TRUE(d.is_string()) << keys[i].name;
        break;
      default:
        ADD_FAILURE() << keys[i].name << ": this type takes no default";
    }
  }
  EXPECT_EQ(config::FindKey("AUDIT.NUM_CONSUMERS"), config::FindKey("audit.num_consumers"));
  EXPECT_EQ(config::FindKey("NoSuchKey"), nullptr);
}

// The README shows one default per key, in one column, and says what every
// key does; a default the store answers with is the one the README names.
TEST(KeyTable, EveryRowHasItsDefaultAndWhatItDoes) {
  for (const auto& k : config::Keys()) {
    const std::string cell = config::DefaultCell(k);
    EXPECT_NE(cell, "") << k.name << ": no default shown";
    EXPECT_NE(k.purpose, "") << k.name << ": nothing says what it does";
    for (const std::string& text : {cell, k.purpose}) {
      EXPECT_EQ(text.find('|'), std::string::npos) << k.name << ": a '|' breaks the Markdown row";
      EXPECT_EQ(text.find('\n'), std::string::npos) << k.name;
    }
    if (!k.default_value.is_null()) {
      const std::string value =
          k.default_value.is_string() ? k.default_value.get<std::string>() : k.default_value.dump();
      EXPECT_EQ(cell.rfind("`" + value + "`", 0), 0u) << k.name << ": the README's default is not the store's";
    }
  }
  // Keys read as false when absent say so in the same column as the others.
  for (const char* name : {"CnCEnabled", "DisableAutoUpdate", "EnableDNSResolutions", "RemoteOptimizationRules"}) {
    EXPECT_EQ(config::DefaultCell(*config::FindKey(name)), "`false`") << name;
  }
}

TEST(KeyTable, ReadmeListsTheTable) {
  std::ifstream in(std::string(AGENT_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md not found";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string begin = "<!-- keys:begin -->\n", end = "<!-- keys:end -->";
  const size_t b = text.find(begin), e = text.find(end);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(e, std::string::npos);
  EXPECT_EQ(text.substr(b + begin.size(), e - b - begin.size()), config::KeysMarkdown())
      << "replace the README's table with the text above";
}

}  // namespace
