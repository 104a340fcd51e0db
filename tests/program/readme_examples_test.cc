// The README's worked config.yaml loads as the agent loads it: the watched
// log files decode and pass the watcher's checks, every ignore rule
// compiles, every audit rule line builds into kernel bytes. A README
// example that the agent would refuse or skip fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "kit/runtime/context.h"
#include "libaudit/rule/loader.h"
#include "optimization/accessor.h"
#include "optimization/rules.h"
#include "sources/logstail/logstail.h"
#include "support/log_capture.h"

namespace {

std::string ReadmeExample() {
  std::ifstream in(std::string(AGENT_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string begin = "<!-- example:config.yaml:begin -->\n```yaml\n",
                    end = "```\n<!-- example:config.yaml:end -->";
  const size_t b = text.find(begin), e = text.find(end);
  if (b == std::string::npos || e == std::string::npos || e < b) return "";
  return text.substr(b + begin.size(), e - b - begin.size());
}

// Records what the loader sends the kernel.
class RecordingClient : public audit::RuleClienter {
 public:
  runtime::Error AddRule(std::string_view rule) override {
    added.emplace_back(rule);
    return {};
  }
  runtime::Result<int> DeleteRules() override {
    ++deletes;
    return 0;
  }
  runtime::Result<std::vector<std::string>> GetRules() override { return added; }

  std::vector<std::string> added;
  int deletes = 0;
};

class ReadmeExample_ : public ::testing::Test {
 protected:
  void SetUp() override {
    yaml_ = ReadmeExample();
    ASSERT_NE(yaml_, "") << "README.md has no example:config.yaml block";
    ASSERT_FALSE(store_.LoadYaml(yaml_)) << yaml_;
  }
  std::string yaml_;
  config::Store store_;
};

TEST_F(ReadmeExample_, LogFilesDecodeAndPassTheWatchersChecks) {
  auto settings = logstail::Settings::From(store_);
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_TRUE(settings->Configured);
  ASSERT_EQ(settings->LogFiles.size(), 2u);
  for (const auto& f : settings->LogFiles) {
    EXPECT_NE(f.FilePath, "");
    EXPECT_NE(f.IntakeKey, "");
  }
  EXPECT_EQ(settings->LogFiles[1].Encoding, "ISO-8859-1");
  // The checks the watcher makes before it tails anything.
  auto watcher = logstail::NewWatcher(settings->LogFiles, settings->Pipeline);
  EXPECT_TRUE(watcher.ok()) << watcher.error().message();
}

TEST_F(ReadmeExample_, EveryIgnoreRuleCompiles) {
  auto rules = optimization::LoadFromConfig(store_);
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  ASSERT_EQ(rules->size(), 3u);
  auto registry = optimization::NewAccessorRegistry();
  for (const auto& r : *rules) {
    EXPECT_NE(r.UUID, "");
    auto compiled = optimization::NewCompiledRule(r, registry);
    EXPECT_TRUE(compiled.ok()) << r.UUID << ": " << compiled.error().message();
  }
}

TEST_F(ReadmeExample_, EveryAuditRuleBuilds) {
  const std::string text = store_.GetString("audit.rules");
  ASSERT_NE(text, "");
  size_t rule_lines = 0, delete_lines = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string clean = audit::CleanLine(line);
    if (clean.size() < 2) continue;
    (clean.rfind("-D", 0) == 0 ? delete_lines : rule_lines)++;
  }
  auto logs = testsupport::LogCapture::Install();
  RecordingClient client;
  EXPECT_FALSE(audit::LoadRules(text, client));
  // Nothing skipped: no line refused, no record that does not build.
  EXPECT_EQ(logs->Count("failed to build rule"), 0u);
  EXPECT_EQ(logs->Count("failed to load rule"), 0u);
  EXPECT_EQ(client.deletes, static_cast<int>(delete_lines));
  EXPECT_EQ(client.added.size(), rule_lines);
  EXPECT_GE(rule_lines, 5u);
}

}  // namespace
