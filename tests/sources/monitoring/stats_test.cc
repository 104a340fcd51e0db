#include "sources/monitoring/stats.h"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "config/config.h"
#include "delivery/monitoring/fixture.h"
#include "support/sanitizers.h"

namespace monitoring {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FakeIgnorer : public EventIgnorer {
 public:
  explicit FakeIgnorer(std::map<std::string, uint64_t> m) : m_(std::move(m)) {}
  std::map<std::string, uint64_t> GetIgnoredStats() const override { return m_; }

 private:
  std::map<std::string, uint64_t> m_;
};

uint64_t PageSize() { return static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)); }
uint64_t DefaultThreadStack() {
  pthread_attr_t attr;
  size_t size = 0;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  return size;
}

class StatsTest : public monitoring_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    proc_ = root_ + "/proc";
    WriteSources();
  }

  void WriteSources() {
    // The command name holds a space and a parenthesis, as a real one may.
    Write(proc_ + "/self/stat", "4242 (agent (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 500\n");
    Write(proc_ + "/self/statm", "5000 1200 300 10 0 400 0\n");
    Write(proc_ + "/self/status", "Name:\tagent\nVmStk:\t     132 kB\nThreads:\t4\n");
    Write(proc_ + "/stat", "cpu  100 20 30 800 50 5 5 0 0 0\ncpu0 100 20 30 800 50 5 5 0 0 0\n");
    Write(proc_ + "/meminfo",
          "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    4000000 kB\n");
    Write(proc_ + "/uptime", "12345.67 99999.00\n");
    Write(proc_ + "/sys/kernel/osrelease", "6.1.0-test-amd64\n");
    Write(root_ + "/os-release",
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  }

  // A collector with the settings the program would make from the store now.
  std::unique_ptr<StatsCollector> Make() {
    auto s = StatsSettings::From(store());
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return nullptr;
    auto c = NewStatsCollector(std::move(*s), StatsCollaborators{ignorer_, SystemPaths{proc_, root_ + "/os-release"}});
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  json Build(StatsCollector& c, std::chrono::seconds uptime = 7s) {
    auto os = GetOSInfo(SystemPaths{proc_, root_ + "/os-release"});
    auto raw = c.StatsEventForTest(std::chrono::steady_clock::now() - uptime, os)->ToRawEvent();
    EXPECT_TRUE(raw);
    return json::parse(raw->bytes());
  }

  std::string proc_;
  std::shared_ptr<const EventIgnorer> ignorer_;
};

TEST_F(StatsTest, ConstructionNeedsTheAgentsOwnProcess) {
  auto r =
      NewStatsCollector(StatsSettings{}, StatsCollaborators{nullptr, SystemPaths{"/nonexistent/proc", "/nonexistent"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not init stats proc");
}

TEST_F(StatsTest, FrequencyFromTheStoreAndZeroBecomesSixtySeconds) {
  auto c = Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SettingsForTest().Frequency, 60s);
  store().Set("StatsFrequency", "250ms");
  c = Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SettingsForTest().Frequency, 250ms);
  store().Set("StatsFrequency", "0s");
  c = Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SettingsForTest().Frequency, 60s);
}

TEST_F(StatsTest, EventCarriesEveryFigureFromTheSources) {
  store().Set("Roles", config::Value::array({"event-collector", "compliance-collector"}));
  auto c = Make();
  ASSERT_TRUE(c);
  json j = Build(*c);
  EXPECT_EQ(j["event"], json::parse(R"({"action":"stats","category":["host"],"kind":"metric","type":["info"]})"));
  EXPECT_EQ(j["host"]["os"], json::parse(R"j({"family":"debian","full":"Debian GNU/Linux 12 (bookworm)",
      "kernel":"6.1.0-test-amd64","name":"Debian GNU/Linux","platform":"debian","type":"linux","version":"12"})j"));
  EXPECT_EQ(j["host"]["architecture"], "amd64");
  EXPECT_EQ(j["host"]["uptime"], 12345);
  EXPECT_EQ(j["queltaio"]["host"],
            json::parse(R"({"memory_available":4096000000,"memory_total":16384000000,"memory_usage":75})"))
      << "no host CPU figure without an earlier reading";
  const json& agent = j["queltaio"]["agent"];
  EXPECT_EQ(agent["uptime"], 7);
  ASSERT_TRUE(agent.contains("cpu_usage")) << "the agent CPU figure is written even when 0";
  EXPECT_EQ(agent["cpu_usage"], 0);
  EXPECT_EQ(agent["memory_usage"].get<double>(), static_cast<double>(static_cast<float>(1200 * PageSize())));
  EXPECT_EQ(agent["stack_size"], 132 * 1024 + 3 * DefaultThreadStack());
#if !defined(AGENT_TEST_ASAN) && !defined(AGENT_TEST_TSAN)
  // (The sanitizers bring their own allocator, which the C library's
  // figures do not see.)
  EXPECT_GT(agent.value("heap_size", 0ull), 0ull);
#endif
  EXPECT_EQ(j["action"]["properties"], json({{"AgentVersion", config::AgentVersion()},
                                             {"AutoUpdate", true},
                                             {"Roles", {"event-collector", "compliance-collector"}}}))
      << "without an ignorer there is no IgnoredEventsStats";
  EXPECT_EQ(j["agent"]["id"], "monitoring-test-agent");
  EXPECT_TRUE(logs_->With("Could not collect host CPU usage").empty());
}

TEST_F(StatsTest, CPUFiguresCoverTheTimeSinceThePreviousReading) {
  auto c = Make();
  ASSERT_TRUE(c);
  Build(*c);  // first reading of both counters
  // Host: 100 busy ticks out of 300.
  Write(proc_ + "/stat", "cpu  200 20 30 1000 50 5 5 0 0 0\n");
  json j = Build(*c);
  EXPECT_NEAR(j["queltaio"]["host"]["cpu_usage"].get<double>(), 100.0 / 3, 1e-3);
  // Counters that did not move give no host figure.
  j = Build(*c);
  EXPECT_FALSE(j["queltaio"]["host"].contains("cpu_usage"));
}

TEST_F(StatsTest, FailingReadingLeavesOnlyItsFieldsOutAndWarns) {
  struct Case {
    std::string file;
    const char* message;
    std::vector<json::json_pointer> absent;
    std::vector<json::json_pointer> present;
  } cases[] = {
      {"meminfo",
       "Could not collect host memory usage",
       {json::json_pointer("/queltaio/host/memory_total"), json::json_pointer("/queltaio/host/memory_available"),
        json::json_pointer("/queltaio/host/memory_usage")},
       {json::json_pointer("/host/uptime"), json::json_pointer("/queltaio/agent/memory_usage")}},
      {"uptime",
       "Could not collect host uptime",
       {json::json_pointer("/host/uptime")},
       {json::json_pointer("/queltaio/host/memory_total"), json::json_pointer("/queltaio/agent/memory_usage")}},
      {"self/statm",
       "Could not get Memory usage",
       {json::json_pointer("/queltaio/agent/memory_usage")},
       {json::json_pointer("/host/uptime"), json::json_pointer("/queltaio/host/memory_total")}},
      {"stat",
       "Could not collect host CPU usage",
       {json::json_pointer("/queltaio/host/cpu_usage")},
       {json::json_pointer("/host/uptime"), json::json_pointer("/queltaio/host/memory_total")}},
      {"self/stat",
       "Could not get CPU usage",
       {},
       {json::json_pointer("/host/uptime"), json::json_pointer("/queltaio/agent/memory_usage"),
        json::json_pointer("/queltaio/agent/cpu_usage")}},
  };
  const std::vector<std::string> warn_messages = {"Could not collect host memory usage",
                                                  "Could not collect host uptime", "Could not get Memory usage",
                                                  "Could not collect host CPU usage", "Could not get CPU usage"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteSources();
    auto col = Make();
    ASSERT_TRUE(col);
    ASSERT_EQ(::unlink((proc_ + "/" + c.file).c_str()), 0);
    logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
    json j = Build(*col);
    for (const auto& p : c.absent) EXPECT_FALSE(j.contains(p)) << p;
    for (const auto& p : c.present) EXPECT_TRUE(j.contains(p)) << p;
    EXPECT_EQ(j["event"]["action"], "stats");
    for (const auto& m : warn_messages) {
      auto lines = logs_->With(m);
      ASSERT_EQ(lines.size(), m == c.message ? 1u : 0u) << m;
      if (!lines.empty()) {
        EXPECT_EQ(lines[0]["level"], "warn");
        EXPECT_NE(lines[0].value("error", ""), "");
      }
    }
  }
}

TEST_F(StatsTest, AutoUpdateIsTheKeyWhenSetElseTheNegationOfDisableAutoUpdate) {
  struct Case {
    std::optional<bool> auto_update, disable;
    bool reported;
  } cases[] = {
      {std::nullopt, std::nullopt, true}, {std::nullopt, true, false}, {std::nullopt, false, true},
      {false, std::nullopt, false},       {false, false, false},       {true, true, true},
  };
  for (const auto& k : cases) {
    NewStore();
    if (k.auto_update) store().Set("AutoUpdate", *k.auto_update);
    if (k.disable) store().Set("DisableAutoUpdate", *k.disable);
    EXPECT_EQ(config::ReportedAutoUpdate(store()), k.reported);
    auto c = Make();
    ASSERT_TRUE(c);
    json j = Build(*c);
    EXPECT_EQ(j["action"]["properties"]["AutoUpdate"], k.reported);
  }
  // From the configuration file too (the installer writes the key there).
  NewStore();
  ASSERT_FALSE(store().LoadYaml("disableautoupdate: true\n"));
  auto c = Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(Build(*c)["action"]["properties"]["AutoUpdate"], false);
}

TEST_F(StatsTest, IgnoredEventsStatsComeFromTheIgnorer) {
  struct Case {
    std::map<std::string, uint64_t> counts;
    json expected;
  } cases[] = {
      {{}, json::object()},
      {{{"rule-a", 3}, {"rule-b", 18446744073709551615ull}},
       json({{"rule-a", 3}, {"rule-b", 18446744073709551615ull}})},
  };
  for (const auto& k : cases) {
    ignorer_ = std::make_shared<FakeIgnorer>(k.counts);
    auto c = Make();
    ASSERT_TRUE(c);
    json props = Build(*c)["action"]["properties"];
    ASSERT_TRUE(props.contains("IgnoredEventsStats"));
    EXPECT_EQ(props["IgnoredEventsStats"], k.expected);
  }
}

TEST_F(StatsTest, AdapterCopiesAnyCompatibleIgnorer) {
  struct Engine {
    std::map<std::string, uint64_t> GetIgnoredStats() const { return {{"r1", 5}}; }
  };
  IgnorerAdapter<Engine> a(std::make_shared<Engine>());
  EXPECT_EQ(a.GetIgnoredStats(), (std::map<std::string, uint64_t>{{"r1", 5}}));
}

// The loop itself, on the real host.
class StatsLoopTest : public monitoring_test::TempDirTest {};

TEST_F(StatsLoopTest, EmitsOneEventPerPeriodUntilTheContextEnds) {
  EventQueue events(10);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context());
  StatsSettings settings;
  settings.Frequency = 1s;
  auto c = NewStatsCollector(settings);
  ASSERT_TRUE(c) << c.error().message();
  std::thread t([&, &ctx = ctx] { EXPECT_FALSE((*c)->Run(ctx, events)); });
  std::vector<json> got;
  for (int i = 0; i < 2; ++i) {
    event::RawEvent ev;
    ASSERT_EQ(events.Recv(ev, runtime::Context(), runtime::SteadyClock::now() + 10s), runtime::ChanStatus::kOk);
    got.push_back(json::parse(ev.bytes()));
  }
  cancel();
  t.join();
  EXPECT_EQ((*c)->Statistics(), (event::SourceStatistics{{"events", got.size() + events.size()}}));
  // The first event one full period after the start, the second one later.
  EXPECT_EQ(got[0]["queltaio"]["agent"]["uptime"], 1);
  EXPECT_EQ(got[1]["queltaio"]["agent"]["uptime"], 2);
  for (const auto& j : got) {
    EXPECT_GT(j["host"]["uptime"].get<uint64_t>(), 0u);
    EXPECT_GT(j["queltaio"]["host"]["memory_total"].get<uint64_t>(), 0u);
    EXPECT_GT(j["queltaio"]["agent"]["memory_usage"].get<double>(), 0.0);
    EXPECT_GT(j["queltaio"]["agent"]["stack_size"].get<uint64_t>(), 0u);
    EXPECT_TRUE(j["queltaio"]["agent"].contains("cpu_usage"));
    EXPECT_FALSE(j["host"]["os"].value("kernel", "").empty());
  }
  std::vector<std::string> messages;
  for (auto& e : logs_->Entries()) messages.push_back(e["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Starting Stats Collector", "Stopped Stats Collector"}))
      << "every reading works on this host, so nothing else is logged";
}

TEST_F(StatsLoopTest, StopEndsAWaitOnAFullEventsQueue) {
  EventQueue events(1);
  ASSERT_EQ(events.Send(event::RawEvent("occupied")), runtime::ChanStatus::kOk);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context());
  StatsSettings settings;
  settings.Frequency = 50ms;
  auto c = NewStatsCollector(settings);
  ASSERT_TRUE(c);
  auto done = std::async(std::launch::async, [&, &ctx = ctx] { EXPECT_FALSE((*c)->Run(ctx, events)); });
  std::this_thread::sleep_for(300ms);  // several ticks: the collector now waits on the queue
  ASSERT_EQ(done.wait_for(0s), std::future_status::timeout);
  cancel();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ((*c)->Statistics(), (event::SourceStatistics{{"events", 0}}));
}

}  // namespace
}  // namespace monitoring
