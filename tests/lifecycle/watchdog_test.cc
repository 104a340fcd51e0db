// The watchdog's checks, its log lines to the intake and its start and
// stop, with an injected agent service and intake transport.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/identity.h"
#include "lifecycle/fakes.h"
#include "lifecycle/watchdog/watchdog.h"
#include "support/log_capture.h"
#include "support/wait.h"

using lifecycletest::FakeService;
using namespace std::chrono_literals;

namespace {

class RecordingTransport : public shipper::Transport {
 public:
  shipper::PostResult Post(const runtime::Context&, const std::string&, const shipper::Headers&, std::string_view body,
                           size_t) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["jsons"].size(), 1u);
    auto ev = nlohmann::json::parse(j["jsons"][0].get<std::string>());
    reasons_.push_back(ev["event"]["reason"].get<std::string>() + "|" + ev["log"]["level"].get<std::string>());
    shipper::PostResult r;
    r.status = 503;  // refused: the watchdog neither retries nor spools
    return r;
  }
  std::vector<std::string> Reasons() {
    std::lock_guard<std::mutex> lk(mu_);
    return reasons_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reasons_;
};

// Waits with a generous bound for a condition.
template <typename F>
bool Eventually(F f) {
  return testsupport::WaitFor(f, 60s, 5ms);
}

TEST(WatchdogDefinition, NameTextsArgumentAndOptions) {
  auto c = watchdog::ServiceConfig("/opt/endpoint-agent/agent");
  EXPECT_EQ(c.Name, "QUELTAEndpointAgentWatchdog");
  EXPECT_EQ(c.DisplayName, "Queltaio Agent Watchdog");
  EXPECT_EQ(c.Description, "Queltaio Agent Watchdog, making sure the main service is up and running");
  EXPECT_EQ(c.Executable, "/opt/endpoint-agent/agent");
  EXPECT_EQ(c.Arguments, std::vector<std::string>{"watchdog"});
  EXPECT_EQ(c.Option.GetString("RestartSec", ""), "1s");
  EXPECT_EQ(c.Option.GetString("StartLimitInterval", ""), "0");
}

TEST(WatchdogCheck, EveryStatusAnswer) {
  const std::string name = config::kAgentServiceName;
  struct Case {
    const char* what;
    runtime::Result<service::Status> status;
    runtime::Error start_err;
    bool started;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  } cases[] = {
      {"running", service::StatusRunning, {}, false, {}, {"status"}},
      {"stopped",
       service::StatusStopped,
       {},
       true,
       {"Service " + name + " is not running, starting it|info", "Service " + name + " started|info"},
       {"status", "start"}},
      {"unknown",
       service::StatusUnknown,
       {},
       true,
       {"Service " + name + " is not running, starting it|info", "Service " + name + " started|info"},
       {"status", "start"}},
      {"not installed",
       lifecycletest::NotInstalledWrapped(),
       {},
       false,
       {"Failed to get " + name + " service status: status of the fake: the service is not installed|error"},
       {"status"}},
      {"start fails",
       service::StatusStopped,
       runtime::Error::New("exit status 1"),
       false,
       {"Service " + name + " is not running, starting it|info",
        "Failed to start " + name + " service: exit status 1|error"},
       {"status", "start"}},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    auto agent = std::make_shared<FakeService>("The Agent's Display Name");
    agent->Script({c.status});
    agent->start_err = c.start_err;
    auto transport = std::make_shared<RecordingTransport>();
    watchdog::Settings s;
    s.intake_key = "K";
    s.intake_url = "http://127.0.0.1:1/batch";
    s.interval = 1h;  // no periodic check during this test
    watchdog::Watchdog w(agent, s, transport);
    FakeService self;
    ASSERT_FALSE(w.Start(self));
    EXPECT_EQ(w.CheckService(), c.started) << c.what;
    EXPECT_EQ(agent->Calls(), c.calls) << c.what;
    // Every line but "Starting watchdog" reaches the intake, each alone.
    EXPECT_EQ(transport->Reasons(), c.lines) << c.what;
    ASSERT_FALSE(w.Stop(self));
    auto sent = transport->Reasons();
    EXPECT_EQ(sent.back(), "Stopping watchdog|info");
    EXPECT_EQ(logs->With("Starting watchdog").size(), 1u);
  }
}

TEST(WatchdogCheck, WithoutAKeyNothingLeavesTheHost) {
  auto logs = testsupport::LogCapture::Install();
  auto agent = std::make_shared<FakeService>();
  agent->Script({service::StatusStopped});
  auto transport = std::make_shared<RecordingTransport>();
  watchdog::Settings s;
  s.interval = 1h;
  watchdog::Watchdog w(agent, s, transport);
  FakeService self;
  ASSERT_FALSE(w.Start(self));
  EXPECT_TRUE(w.CheckService());
  ASSERT_FALSE(w.Stop(self));
  EXPECT_TRUE(transport->Reasons().empty());
  EXPECT_EQ(logs->With("Stopping watchdog").size(), 1u);
}

TEST(WatchdogRun, FirstCheckOneIntervalAfterStartThenPeriodic) {
  auto logs = testsupport::LogCapture::Install();
  auto agent = std::make_shared<FakeService>();
  agent->Script({service::StatusStopped});
  watchdog::Settings s;
  s.interval = 200ms;
  watchdog::Watchdog w(agent, s);
  FakeService self;
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(w.Start(self));
  ASSERT_TRUE(Eventually([&] { return agent->Count("start") >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms) << "no check at start";
  ASSERT_TRUE(Eventually([&] { return agent->Count("start") >= 3; }));
  ASSERT_FALSE(w.Stop(self));
  size_t after_stop = agent->Count("status");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent->Count("status"), after_stop) << "no check after Stop returned";
}

// A status query that blocks until released, as an init-system command
// that takes its time.
class SlowService : public FakeService {
 public:
  runtime::Result<service::Status> Status() override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return released_; });
    }
    return FakeService::Status();
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 60s, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(WatchdogRun, StopWaitsForACheckInFlight) {
  auto logs = testsupport::LogCapture::Install();
  auto agent = std::make_shared<SlowService>();
  agent->Script({service::StatusRunning});
  watchdog::Settings s;
  s.interval = 10ms;
  watchdog::Watchdog w(agent, s);
  FakeService self;
  ASSERT_FALSE(w.Start(self));
  agent->WaitEntered();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (void)w.Stop(self);
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "Stop returned while a check was running";
  agent->Release();
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

}  // namespace
