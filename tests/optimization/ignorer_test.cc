#include "optimization/ignorer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "config/identity.h"
#include "optimization/fixture.h"
#include "support/log_capture.h"

namespace optimization {
namespace {

using testutil::MakeEvent;

// Settings whose configured rules are read from `store` at every load, so
// that a test can change them between refreshes.
IgnorerSettings Live(const config::Store& store) {
  IgnorerSettings s = IgnorerSettings::From(store);
  s.ConfigRules = [&store](const runtime::Context&) { return LoadFromConfig(store); };
  return s;
}

class IgnorerTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetMinLevelForTest(logging::Level::kWarn); }
  void TearDown() override { logging::ResetForTest(); }
  void Yaml(const char* text) { ASSERT_FALSE(store_.LoadYaml(text)); }

  config::Store store_;
};

TEST_F(IgnorerTest, NoRulesIgnoresNothing) {
  auto logs = testsupport::LogCapture::Install();
  auto ig = NewEventIgnorer(IgnorerSettings::From(store_));
  EXPECT_EQ(ig->RuleCount(), 0u);
  EXPECT_FALSE(ig->RemoteOptimizationRules());
  EXPECT_EQ(ig->RefreshInterval(), std::chrono::minutes(60));
  auto ev = MakeEvent();
  EXPECT_FALSE(ig->ShouldIgnore(*ev));
  EXPECT_TRUE(ig->GetIgnoredStats().empty());
  // Without server rules the refresh loop ends at once.
  ig->StartRefreshLoop(runtime::Context::Background());
  EXPECT_EQ(logs->Count("Remote optimization rules disabled, skipping refresh loop"), 1u);
}

// The settings hold what the store they were made from held then: later
// changes and the process's store play no part; the server is asked only
// when enabled.
TEST_F(IgnorerTest, SettingsHoldTheirOwnStoresRules) {
  config::Store store;
  ASSERT_FALSE(store.LoadYaml("OptimizationRules:\n  - {uuid: all, action: 1}\n"));
  auto settings = IgnorerSettings::From(store);
  EXPECT_FALSE(settings.RemoteOptimizationRules);
  int remote_calls = 0;
  settings.RemoteRules = [&](const runtime::Context&) -> runtime::Result<std::vector<Rule>> {
    ++remote_calls;
    return std::vector<Rule>{};
  };
  auto ig = NewEventIgnorer(settings);
  EXPECT_EQ(ig->RuleCount(), 1u);
  EXPECT_EQ(config::Store::Process().IsSet("OptimizationRules"), false) << "the process's store is not involved";
  store.Set("OptimizationRules", config::Value::array());
  EXPECT_EQ(ig->RefreshRules(runtime::Context::Background()), (std::pair<size_t, size_t>{1, 1}));
  // Settings made now hold the emptied list.
  EXPECT_EQ(NewEventIgnorer(IgnorerSettings::From(store))->RuleCount(), 0u);
  EXPECT_EQ(remote_calls, 0);

  store.Set("RemoteOptimizationRules", true);
  settings = IgnorerSettings::From(store);
  EXPECT_TRUE(settings.RemoteOptimizationRules);
  settings.RemoteRules = [&](const runtime::Context&) -> runtime::Result<std::vector<Rule>> {
    ++remote_calls;
    Rule r;
    r.UUID = "srv";
    r.Action = kIgnoreEvent;
    return std::vector<Rule>{r};
  };
  ig = NewEventIgnorer(settings);
  EXPECT_EQ(remote_calls, 1);
  EXPECT_EQ(ig->RuleCount(), 1u);
  auto ev = MakeEvent();
  EXPECT_TRUE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"srv", 1}}));
}

TEST_F(IgnorerTest, FirstMatchingRuleWinsAndCounts) {
  Yaml(R"(
OptimizationRules:
  - uuid: by-code
    action: 1
    filters:
      - {field: event.code, operator: "==", value: 4624}
  - uuid: broken
    action: 2
  - uuid: by-name
    action: 1
    filters:
      - {field: process.name, operator: "==", value: curl}
)");
  auto logs = testsupport::LogCapture::Install();
  auto ig = NewEventIgnorer(Live(store_));
  EXPECT_EQ(ig->RuleCount(), 2u);
  ASSERT_EQ(logs->Count("Error compiling rule, it will be ignored"), 1u);
  EXPECT_NE(logs->WithMessage("Error compiling rule, it will be ignored")[0].find(R"("rule_id":"broken")"),
            std::string::npos);

  auto both = MakeEvent();  // code 4624 and name curl
  auto name_only = MakeEvent();
  name_only->Event->Code = 1;
  auto neither = MakeEvent();
  neither->Event->Code = 1;
  neither->Process->Name = "wget";
  EXPECT_TRUE(ig->ShouldIgnore(*both));
  EXPECT_TRUE(ig->ShouldIgnore(*both));
  EXPECT_TRUE(ig->ShouldIgnore(*name_only));
  EXPECT_FALSE(ig->ShouldIgnore(*neither));
  auto stats = ig->GetIgnoredStats();
  EXPECT_EQ(stats, (std::map<std::string, uint64_t>{{"by-code", 2}, {"by-name", 1}}));

  // The debug line names the rule and the event.
  auto lines = logs->WithMessage("Event ignored by optimization rule");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(
      lines[0].find(
          R"("rule_id":"by-code","event_code":4624,"event_action":"logged-in","process_executable":"/usr/bin/curl")"),
      std::string::npos)
      << lines[0];
}

TEST_F(IgnorerTest, RuleWithoutFiltersIgnoresEverything) {
  Yaml("OptimizationRules:\n  - {uuid: all, action: 1}\n");
  auto ig = NewEventIgnorer(Live(store_));
  auto ev = MakeEvent();
  auto bare = std::make_unique<event::ECSEvent>();  // no records at all
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ig->ShouldIgnore(*ev));
  EXPECT_TRUE(ig->ShouldIgnore(*bare));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"all", 6}}));
}

TEST_F(IgnorerTest, RulesSharingAUuidShareACounter) {
  Yaml(R"(
OptimizationRules:
  - uuid: same
    action: 1
    filters: [{field: event.code, operator: "==", value: 1}]
  - uuid: same
    action: 1
    filters: [{field: event.code, operator: "==", value: 2}]
)");
  auto ig = NewEventIgnorer(Live(store_));
  auto ev = MakeEvent();
  ev->Event->Code = 1;
  EXPECT_TRUE(ig->ShouldIgnore(*ev));
  ev->Event->Code = 2;
  EXPECT_TRUE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"same", 2}}));
}

TEST_F(IgnorerTest, StatsAreACopy) {
  Yaml("OptimizationRules:\n  - {uuid: all, action: 1}\n");
  auto ig = NewEventIgnorer(Live(store_));
  auto ev = MakeEvent();
  ASSERT_TRUE(ig->ShouldIgnore(*ev));
  auto stats = ig->GetIgnoredStats();
  stats["all"] = 100;
  stats["other"] = 1;
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"all", 1}}));
}

TEST_F(IgnorerTest, ConfigErrorKeepsRulesAndCounters) {
  Yaml("OptimizationRules:\n  - {uuid: all, action: 1}\n");
  auto ig = NewEventIgnorer(Live(store_));
  auto ev = MakeEvent();
  ASSERT_TRUE(ig->ShouldIgnore(*ev));
  store_.Set("OptimizationRules", config::Value("not a list"));
  auto logs = testsupport::LogCapture::Install();
  auto [before, after] = ig->RefreshRules(runtime::Context::Background());
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(after, 1u);
  auto lines = logs->WithMessage("Error loading optimization rules from config, keeping existing rules");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("error":"error unmarshaling optimization rules from config: )"), std::string::npos);
  EXPECT_TRUE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"all", 2}}));
}

TEST_F(IgnorerTest, RefreshReplacesRulesAndKeepsCounters) {
  Yaml("OptimizationRules:\n  - {uuid: first, action: 1}\n");
  auto ig = NewEventIgnorer(Live(store_));
  auto ev = MakeEvent();
  ASSERT_TRUE(ig->ShouldIgnore(*ev));
  // The configured rules are read again at each refresh.
  store_.Set("OptimizationRules",
             config::Value::parse(
                 R"([{"uuid":"second","action":1,"filters":[{"field":"event.code","operator":"==","value":4624}]},
                                      {"uuid":"third","action":1}])"));
  auto [before, after] = ig->RefreshRules(runtime::Context::Background());
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(after, 2u);
  ASSERT_TRUE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"first", 1}, {"second", 1}}));
  // An empty list clears the rules; the counters stay.
  store_.Set("OptimizationRules", config::Value::array());
  EXPECT_EQ(ig->RefreshRules(runtime::Context::Background()), (std::pair<size_t, size_t>{2, 0}));
  EXPECT_FALSE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats(), (std::map<std::string, uint64_t>{{"first", 1}, {"second", 1}}));
  // A rule coming back finds its counter.
  store_.Set("OptimizationRules", config::Value::parse(R"([{"uuid":"first","action":1}])"));
  ig->RefreshRules(runtime::Context::Background());
  ASSERT_TRUE(ig->ShouldIgnore(*ev));
  EXPECT_EQ(ig->GetIgnoredStats().at("first"), 2u);
}

// Many threads ask while the rule list is replaced again and again: each
// answer comes from one whole list, and every ignored event is counted.
TEST_F(IgnorerTest, ConcurrentAnswersDuringRefreshes) {
  auto list_a = config::Value::parse(
      R"([{"uuid":"a","action":1,"filters":[{"field":"event.code","operator":"==","value":1}]},
          {"uuid":"a2","action":1,"filters":[{"field":"event.code","operator":"==","value":2}]}])");
  auto list_b = config::Value::parse(
      R"([{"uuid":"b","action":1,"filters":[{"field":"event.code","operator":"<","value":3},
                                             {"field":"process.name","operator":"==","value":"curl"}]}])");
  store_.Set("OptimizationRules", list_a);
  auto ig = NewEventIgnorer(Live(store_));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ignored{0};
  std::atomic<uint64_t> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto ev = MakeEvent();
      uint64_t n = 0;
      for (int i = 0; !stop.load() || i < 1000; ++i) {
        ev->Event->Code = static_cast<uint16_t>(1 + (i + t) % 3);
        bool got = ig->ShouldIgnore(*ev);
        // Both lists ignore codes 1 and 2 of curl, and neither code 3.
        if (got != (ev->Event->Code != 3)) wrong.fetch_add(1);
        if (got) ++n;
      }
      ignored.fetch_add(n);
    });
  }
  for (int r = 0; r < 200; ++r) {
    store_.Set("OptimizationRules", r % 2 ? list_a : list_b);
    ig->RefreshRules(runtime::Context::Background());
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0u);
  uint64_t counted = 0;
  for (const auto& [uuid, n] : ig->GetIgnoredStats()) counted += n;
  EXPECT_EQ(counted, ignored.load());
}

}  // namespace
}  // namespace optimization
