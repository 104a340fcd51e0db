// The agent service's lifecycle: start-up line, run task by role, the
// stop order, crash and restart exits, and draining queued events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/identity.h"
#include "delivery/buffer/spool.h"
#include "delivery/shipper/http_transport.h"
#include "event/raw_batch.h"
#include "program/program.h"
#include "query/vql/stand_in_plugins.h"
#include "sources/audit/fake_client.h"
#include "support/log_capture.h"
#include "support/sanitizers.h"
#include "support/test_server.h"

namespace program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeService : public service::Service {
 public:
  runtime::Error Install() override { return {}; }
  runtime::Result<std::shared_ptr<service::Logger>> Logger(service::ErrorQueue) override {
    return runtime::Error::New("none");
  }
  std::string Platform() const override { return "fake"; }
  runtime::Error Restart() override { return {}; }
  runtime::Error Run() override { return {}; }
  runtime::Error Start() override { return {}; }
  runtime::Result<service::Status> Status() override { return service::StatusRunning; }
  runtime::Error Stop() override { return {}; }
  std::string String() const override { return "fake"; }
  runtime::Result<std::shared_ptr<service::Logger>> SystemLogger(service::ErrorQueue) override {
    return runtime::Error::New("none");
  }
  runtime::Error Uninstall() override { return {}; }
};

class RecordingSysLogger : public logging::SystemLogger {
 public:
  runtime::Error Info(std::string_view m) override {
    Add("I:" + std::string(m));
    return {};
  }
  runtime::Error Warning(std::string_view m) override {
    Add("W:" + std::string(m));
    return {};
  }
  runtime::Error Error(std::string_view m) override {
    Add("E:" + std::string(m));
    return {};
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> got;
};

// Records the order of what happened across threads.
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lk(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_;
  }
  int IndexOf(const std::string& s) {
    auto items = Items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i] == s) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

// A pipeline that takes every event until the queue closes.
runtime::Error DrainEvents(pipeline::Config c) {
  event::RawEvent ev;
  while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
  }
  return runtime::Error();
}

class ProgramTest : public ::testing::Test {
 public:
  void SetUp() override {
    logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
    dir_ = fs::temp_directory_path() / ("program-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config::SetDirsForTest({(dir_ / "opt").string(), (dir_ / "etc").string(), (dir_ / "backup").string(),
                            (dir_ / "data").string(), (dir_ / "log").string(), ""});
    config::ResetHostIPsForTest();
    SetSystemLogger(syslog_);
    dns_.InterfaceDir = (dir_ / "net").string();
  }
  void TearDown() override {
    SetSystemLogger(nullptr);
    fs::remove_all(dir_);
  }

  // A program whose exit is recorded in the journal instead of ending the
  // process.
  std::shared_ptr<Program> Make(std::function<runtime::Error(pipeline::Config)> pipeline = nullptr) {
    Collaborators h;
    h.exit = [this](int status) {
      journal_.Add("exit " + std::to_string(status));
      exits_.fetch_add(1);
    };
    h.run_pipeline = std::move(pipeline);
    // Never the kernel's audit interface in unit tests.
    h.audit_client = audit_.Fn();
    h.interface_lister = [] { return std::vector<std::string>{"10.1.2.3/24"}; };
    h.store = &store_;
    h.run_cnc = run_cnc_;
    h.query_plugins = query_plugins_;
    h.audit_wait_no_rules = auditWaitNoRules_;
    h.audit_wait_other = auditWaitOther_;
    // No release server in unit tests: the check waits for the stop.
    h.watch_for_update = watchForUpdate_ ? watchForUpdate_ : [](const runtime::Context& ctx) {
      ctx.Wait();
      return false;
    };
    h.dns = dns_;
    return std::make_shared<Program>(h);
  }

  void EventCollectorRole() {
    store_.Set("audit.rules", "-w /etc/passwd -p wa -k identity");
    store_.Set("IntakeKey", "the-key");
    store_.Set("Roles", config::Value::array({"event-collector"}));
  }

  config::Store store_;  // the program's configuration
  std::function<runtime::Error(const runtime::Context&, cnc::Config)> run_cnc_;
  tolv::PluginFactory query_plugins_;
  audittest::FakeOpener audit_;
  std::chrono::nanoseconds auditWaitNoRules_ = 300s;
  std::chrono::nanoseconds auditWaitOther_ = 60s;
  std::function<bool(const runtime::Context&)> watchForUpdate_;
  // Never the host's interfaces in unit tests: none unless a test adds them.
  pcap::Collaborators dns_ = [] {
    pcap::Collaborators d;
    d.Devices = []() -> runtime::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    d.Open = [](const std::string& name) -> runtime::Result<std::shared_ptr<pcap::PacketSource>> {
      return runtime::Error::New("Error opening device " + name + ": not in unit tests");
    };
    return d;
  }();
  testsupport::LogCapture::Installed logs_;
  std::shared_ptr<RecordingSysLogger> syslog_ = std::make_shared<RecordingSysLogger>();
  Journal journal_;
  std::atomic<int> exits_{0};
  FakeService svc_;
  fs::path dir_;
};

TEST_F(ProgramTest, StartingAgentCarriesVersionAutoUpdateAndHostname) {
  for (bool disable : {false, true}) {
    logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
    store_.Set("DisableAutoUpdate", disable);
    auto p = Make();
    ASSERT_TRUE(p->Start(svc_).ok());
    p->WaitRunTask();
    auto starting = logs_->With("Starting Agent");
    ASSERT_EQ(starting.size(), 1u);
    EXPECT_EQ(starting[0]["level"], "info");
    EXPECT_EQ(starting[0]["agent_version"], config::AgentVersion());
    EXPECT_EQ(starting[0]["AutoUpdate"], !disable);
    EXPECT_EQ(starting[0]["Hostname"], config::Hostname());
    ASSERT_TRUE(p->Stop(svc_).ok());
  }
}

TEST_F(ProgramTest, WithoutRolesOnlyAbsentWorkersAreNamedAndStopReturns) {
  auto p = Make([this](pipeline::Config) {
    journal_.Add("pipeline");
    return runtime::Error();
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  EXPECT_EQ(p->Events(), nullptr);  // no events queue outside the event-collector role
  EXPECT_FALSE(p->Context().Done());
  // Without "LogFiles" the log-file watcher ends at once and says nothing.
  EXPECT_TRUE(logs_->With("Logs watcher stopped").empty());
  EXPECT_TRUE(logs_->With("The C&C client and the query runner are not available in this build yet").empty());
  ASSERT_TRUE(p->Stop(svc_).ok());
  // Stop waited for the update watcher, whatever the roles.
  EXPECT_EQ(logs_->With("Starting update watcher").size(), 1u);
  EXPECT_TRUE(p->Context().Done());
  EXPECT_EQ(logs_->With("Stopping the agent").size(), 1u);
  EXPECT_EQ(syslog_->lines(), std::vector<std::string>{"I:Stopping Agent"});
  EXPECT_TRUE(journal_.Items().empty());  // neither a pipeline nor an exit
}

// Run step 3: with "LogFiles" the watcher delivers appended lines under the
// item's key, and the stop saves "offsets.json" in the configuration
// directory.
TEST_F(ProgramTest, LogFileWatcherDeliversLinesAndSavesOffsetsAtStop) {
  auto ca = testsupport::TestCA::Create("program logs CA");
  auto server = testsupport::TestServer::StartHTTPS(ca);
  std::string ca_file = (dir_ / "ca.pem").string();
  ca.WriteCertFile(ca_file);
  fs::create_directories(dir_ / "etc");
  fs::create_directories(dir_ / "logs");
  std::string log = (dir_ / "logs" / "app.log").string();
  std::ofstream(log) << "first line\n";
  store_.Set("IntakeBatchUrl", server->URL() + "/batch");
  store_.Set("CABundlePath", ca_file);
  store_.Set("FlushInterval", "100ms");
  store_.Set("LogFiles",
             config::Value::array({{{"filepath", (dir_ / "logs" / "*.log").string()}, {"intakekey", "logs-key"}}}));
  auto p = Make();
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  ASSERT_TRUE(server->WaitForRequests(1, std::chrono::milliseconds(20000)));
  std::ofstream(log, std::ios::app) << "second line\n";
  ASSERT_TRUE(server->WaitForRequests(2, std::chrono::milliseconds(20000)));
  ASSERT_TRUE(p->Stop(svc_).ok());
  std::vector<std::string> lines;
  for (const auto& r : server->Requests()) {
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["intake_key"], "logs-key");
    for (const auto& e : body["jsons"]) lines.push_back(e.get<std::string>());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second line"}));
  std::ifstream offsets(dir_ / "etc" / "offsets.json");
  std::string saved((std::istreambuf_iterator<char>(offsets)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, "{" + nlohmann::json(log).dump() + ":23}");
  EXPECT_EQ(logs_->With("Logs watcher stopped").size(), 1u);
}

TEST_F(ProgramTest, LogFilesThatDoNotDecodeAreReported) {
  store_.Set("LogFiles", "just a text");
  auto p = Make();
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  ASSERT_TRUE(p->Stop(svc_).ok());
  auto seen = logs_->With("Impossible to read logs to watch from config");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["level"], "error");
  EXPECT_TRUE(logs_->With("Logs watcher stopped").empty());
}

TEST_F(ProgramTest, ComplianceRolePostsAReportAtStartAndTheStopWaitsForTheWorker) {
  auto ca = testsupport::TestCA::Create("compliance CA");
  auto server = testsupport::TestServer::StartHTTPS(ca);
  const std::string bundle = (dir_ / "ca.pem").string();
  ca.WriteCertFile(bundle);
  store_.Set("IntakeKey", "the-key");
  store_.Set("Roles", config::Value::array({"compliance-collector"}));
  store_.Set("ServerUrl", server->URL());
  store_.Set("CABundlePath", bundle);
  auto p = Make();
  ASSERT_TRUE(p->Start(svc_).ok());
  ASSERT_TRUE(server->WaitForRequests(1, std::chrono::seconds(60)));
  ASSERT_TRUE(p->Stop(svc_).ok());
  const auto req = server->Requests()[0];
  EXPECT_EQ(req.target, "/v1/xdr-agent/compliance");
  EXPECT_EQ(req.Header("Authorization"), "IntakeKey the-key");
  EXPECT_EQ(nlohmann::ordered_json::parse(req.body)["hostname"], config::Hostname());
  EXPECT_TRUE(logs_->With("The compliance collector is not available in this build yet").empty());
  EXPECT_EQ(server->RequestCount(), 1u);  // the next one is a day away
}

TEST_F(ProgramTest, PipelineWorkerGetsTheAgentSettingsAndStopsWhenTheQueueCloses) {
  EventCollectorRole();
  store_.Set("MaxNumEvents", 7);
  store_.Set("FlushInterval", "3s");
  store_.Set("EventBufferCacheSize", 42);
  store_.Set("IntakeBatchUrl", "https://intake.test.example/batch");
  pipeline::Config seen;
  auto p = Make([&](pipeline::Config c) {
    seen = c;
    event::RawEvent ev;
    while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
      std::string text(event::RawBytes(ev));
      // The agent's own log lines arrive too, as forwarded log events.
      if (text.find("\"logger\":\"QUELTA-IO-Endpoint\"") != std::string::npos) {
        if (text.find("\"reason\":\"Stopping the agent\"") != std::string::npos) journal_.Add("log Stopping the agent");
        continue;
      }
      journal_.Add("event " + text);
    }
    journal_.Add("queue closed");
    return runtime::Error();
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  ASSERT_NE(p->Events(), nullptr);
  EXPECT_EQ(p->Events()->capacity(), 100u);
  ASSERT_EQ(p->Events()->Send(event::MakeRaw("e1")), runtime::ChanStatus::kOk);
  ASSERT_TRUE(p->Stop(svc_).ok());
  // Stop returned only after the pipeline drained and ended.
  // The stop's own log line is forwarded before the writer is stopped and
  // the queue closed.
  EXPECT_EQ(journal_.Items(), (std::vector<std::string>{"event e1", "log Stopping the agent", "queue closed"}));
  EXPECT_EQ(seen.IntakeKey, "the-key");
  EXPECT_EQ(seen.FilePath, (dir_ / "data" / "events").string());
  EXPECT_EQ(seen.IntakeBatchURL, "https://intake.test.example/batch");
  EXPECT_EQ(seen.MaxNumEvents, 7);
  EXPECT_EQ(seen.FlushInterval, 3s);
  EXPECT_EQ(seen.NumConsumers, 2);
  EXPECT_FALSE(seen.Blocking);
  EXPECT_EQ(seen.BufferCacheSize, 42);
  EXPECT_EQ(logs_->With("Event pipeline stopped").size(), 1u);
  EXPECT_EQ(exits_.load(), 0);
  // The host address refresher ran in this role.
  for (int i = 0; i < 6000 && (config::HostIPs() == nullptr || config::HostIPs()->empty()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(config::HostIPs(), nullptr);
  EXPECT_EQ(*config::HostIPs(), std::vector<std::string>{"10.1.2.3"});
}

TEST_F(ProgramTest, IntakeClientFollowsTheConfiguredProxyAndRoots) {
  const std::string bundle = (dir_ / "bundle.pem").string();
  testsupport::TestCA::Create("program test CA").WriteCertFile(bundle);
  store_.Set("HTTPProxyURL", "http://proxy.test.example:3128");
  store_.Set("CABundlePath", bundle);

  EventCollectorRole();
  std::shared_ptr<shipper::Transport> seen;
  auto p = Make([&](pipeline::Config c) {
    seen = c.Transport;
    event::RawEvent ev;
    while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
    }
    return runtime::Error();
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  ASSERT_TRUE(p->Stop(svc_).ok());
  auto* transport = dynamic_cast<shipper::ClientTransport*>(seen.get());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->client().HasFixedProxy());
  EXPECT_EQ(transport->client().TLS().Count(), utils::LoadTLSConfigFrom(bundle).Count());
  EXPECT_GT(utils::LoadTLSConfigFrom(bundle).Count(), utils::LoadTLSConfigFrom("").Count());
}

TEST_F(ProgramTest, PipelineThatCannotStartStopsTheAgentWithStatusOne) {
  EventCollectorRole();
  auto p = Make([this](pipeline::Config) {
    journal_.Add("pipeline failed");
    return runtime::Error::New("Impossible to create dir");
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  for (int i = 0; i < 6000 && exits_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(exits_.load(), 1);
  EXPECT_EQ(journal_.Items(), (std::vector<std::string>{"pipeline failed", "exit 1"}));
  auto crash = logs_->With("The program encountered an error and must exits");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0]["error"], "Impossible to start the events pipeline");
  EXPECT_EQ(logs_->With("Impossible to start the events pipeline").size(), 1u);
  // The stop sequence ran before the exit: context cancelled, queue closed.
  EXPECT_EQ(logs_->With("Stopping the agent").size(), 1u);
  EXPECT_TRUE(p->Context().Done());
  EXPECT_TRUE(p->Events()->closed());
}

// The C&C role: the client (replaced here) and the query runner share two
// hand-off queues; the runner answers the client's queries and closes the
// results queue once the context has ended.
TEST_F(ProgramTest, CnCRoleRunsTheClientAndTheQueryRunnerOverTwoQueues) {
  store_.Set("Roles", config::Value::array({"playbook-runner"}));
  store_.Set("IntakeKey", "the-key");
  store_.Set("Token", "the-token");
  store_.Set("ServerUrl", "https://api.test.example");
  query_plugins_ = [] {
    return std::vector<std::shared_ptr<vql::Plugin>>{std::make_shared<testvql::StandIn>("stand_in")};
  };
  std::vector<cnc::QueryResult> got;
  run_cnc_ = [&](const runtime::Context& ctx, cnc::Config c) {
    journal_.Add("cnc " + c.ServerURL + " " + c.IntakeKey + " " + c.Token);
    EXPECT_TRUE(c.Queries && c.Results);
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(c.Queries->capacity(), 0u);
    EXPECT_EQ(c.Results->capacity(), 0u);
    auto q = std::make_unique<cnc::Query>();
    q->query.set_id("q1");
    q->query.set_query("SELECT Name FROM stand_in(rows=2)");
    q->transaction = "tx";
    EXPECT_EQ(c.Queries->Send(q, ctx), runtime::ChanStatus::kOk);
    std::unique_ptr<cnc::QueryResult> r;
    for (int i = 0; i < 2 && c.Results->Recv(r, ctx) == runtime::ChanStatus::kOk; ++i) got.push_back(*r);
    journal_.Add("results");
    ctx.Wait();
    c.Queries->Close();                                       // the poller's part at the context's end
    while (c.Results->Recv(r) == runtime::ChanStatus::kOk) {  // the sender drains until closed
    }
    journal_.Add("cnc returns");
    return runtime::Error();
  };
  auto p = Make();
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  EXPECT_EQ(p->Events(), nullptr);  // no collectors in this role
  for (int i = 0; i < 6000 && journal_.IndexOf("results") < 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(journal_.IndexOf("results"), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].result.status(), cnc::v1::QueryResult::QUERY_STATUS_RUNNING);
  EXPECT_EQ(got[1].result.status(), cnc::v1::QueryResult::QUERY_STATUS_FINISHED);
  EXPECT_EQ(got[1].result.results_size(), 2);
  EXPECT_EQ(got[1].transaction, "tx");
  ASSERT_TRUE(p->Stop(svc_).ok());
  EXPECT_EQ(journal_.Items(),
            (std::vector<std::string>{"cnc https://api.test.example the-key the-token", "results", "cnc returns"}));
  EXPECT_EQ(logs_->Count("CnC is enabled"), 1u);
  EXPECT_EQ(logs_->Count("CnC stopped"), 1u);
  EXPECT_EQ(logs_->Count("TOLV runner stopped"), 1u);
  EXPECT_EQ(logs_->Count("The C&C client and the query runner are not available in this build yet"), 0u);
  EXPECT_EQ(exits_.load(), 0);
}

TEST_F(ProgramTest, ACnCClientThatCannotStartStopsTheAgentWithStatusOne) {
  store_.Set("Roles", config::Value::array({"playbook-runner"}));
  store_.Set("IntakeKey", "the-key");
  run_cnc_ = [this](const runtime::Context&, cnc::Config) {
    journal_.Add("cnc failed");
    return runtime::Error::New("parse \"\": empty url");
  };
  auto p = Make();
  ASSERT_TRUE(p->Start(svc_).ok());
  for (int i = 0; i < 6000 && exits_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(exits_.load(), 1);
  EXPECT_EQ(journal_.Items(), (std::vector<std::string>{"cnc failed", "exit 1"}));
  auto failed = logs_->With("Impossible to start the CnC management");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "panic");
  auto crash = logs_->With("The program encountered an error and must exits");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0]["error"], "Impossible to start the CnC management");
  // The runner ended with the stop (its results queue closed) before the exit.
  EXPECT_EQ(logs_->Count("TOLV runner stopped"), 1u);
  EXPECT_TRUE(p->Context().Done());
}

TEST_F(ProgramTest, AnUnexpectedErrorInACnCThreadStopsTheAgentWithStatusOne) {
  store_.Set("Roles", config::Value::array({"playbook-runner"}));
  store_.Set("IntakeKey", "the-key");
  run_cnc_ = [this](const runtime::Context& ctx, cnc::Config c) {
    EXPECT_TRUE(c.OnCrash);
    // One of the client's threads fails, as the poller would.
    std::thread poller([&c] { c.OnCrash(std::make_exception_ptr(std::runtime_error("poller broke"))); });
    poller.join();
    ctx.Wait();
    c.Queries->Close();
    std::unique_ptr<cnc::QueryResult> r;
    while (c.Results->Recv(r) == runtime::ChanStatus::kOk) {
    }
    journal_.Add("cnc returns");
    return runtime::Error();
  };
  auto p = Make();
  ASSERT_TRUE(p->Start(svc_).ok());
  for (int i = 0; i < 6000 && exits_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(exits_.load(), 1);
  EXPECT_EQ(journal_.Items(), (std::vector<std::string>{"cnc returns", "exit 1"}));
  auto crash = logs_->With("The program encountered an error and must exits");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0]["error"], "poller broke");
  EXPECT_EQ(logs_->Count("CnC stopped"), 1u);
}

TEST_F(ProgramTest, RestartExitsWithZeroAfterTheFullStop) {
  EventCollectorRole();
  auto p = Make([this](pipeline::Config c) {
    event::RawEvent ev;
    while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
    }
    std::this_thread::sleep_for(50ms);  // a slow drain must still finish first
    journal_.Add("pipeline ended");
    return runtime::Error();
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  std::thread t([&] { p->Restart(); });
  t.join();
  EXPECT_EQ(journal_.Items(), (std::vector<std::string>{"pipeline ended", "exit 0"}));
  EXPECT_TRUE(p->Context().Done());
}

// Threads of this process as the kernel lists them.
size_t ProcessThreads() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Every worker's thread ends with the program: after the stop and the
// program's end, the process has the threads it had before the start.
TEST_F(ProgramTest, NoThreadOutlivesTheProgram) {
  struct Case {
    const char* what;
    bool eventCollector;
  };
  for (const Case& c : {Case{"no role", false}, Case{"event collector", true}}) {
    SCOPED_TRACE(c.what);
    if (c.eventCollector) EventCollectorRole();
    auto cycle = [&] {
      auto p = Make(DrainEvents);
      ASSERT_TRUE(p->Start(svc_).ok());
      p->WaitRunTask();
      ASSERT_TRUE(p->Stop(svc_).ok());
    };
    cycle();  // process-wide helpers (timers, log outputs) start once
    const size_t before = ProcessThreads();
    cycle();
    size_t now = ProcessThreads();
    for (int i = 0; i < 1000 && now != before; ++i) {
      std::this_thread::sleep_for(10ms);
      now = ProcessThreads();
    }
    EXPECT_EQ(now, before);
    EXPECT_EQ(exits_.load(), 0);
  }
}

TEST_F(ProgramTest, ConcurrentStopsAreSafe) {
  EventCollectorRole();
  std::atomic<int> runs{0};
  auto p = Make([&](pipeline::Config c) {
    runs++;
    event::RawEvent ev;
    while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
    }
    return runtime::Error();
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { EXPECT_TRUE(p->Stop(svc_).ok()); });
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(logs_->With("Stopping the agent").size(), 4u);
  EXPECT_EQ(exits_.load(), 0);
}

TEST_F(ProgramTest, AStopDuringACrashDoesNotReturnBeforeTheCrashExit) {
  auto p = Make();
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  std::atomic<bool> go{false};
  p->AddWorker([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    throw std::runtime_error("boom");
  });
  std::thread stopper([&] {
    go = true;
    EXPECT_TRUE(p->Stop(svc_).ok());
    journal_.Add("service stop returned");
  });
  stopper.join();
  auto items = journal_.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "exit 1");
  EXPECT_EQ(items[1], "service stop returned");
  auto crash = logs_->With("The program encountered an error and must exits");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0]["error"], "boom");
}

TEST_F(ProgramTest, CrashHookRunsAfterTheWorkerCountIsReleased) {
  auto p = Make();
  std::atomic<int> normal{0};
  p->SetOnPanic([&](Program& self, std::exception_ptr e) {
    if (!e) {
      normal++;
      return;
    }
    // Stopping from the hook must not wait for this very worker.
    EXPECT_TRUE(self.Stop(svc_).ok());
    journal_.Add("hook stopped the agent");
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  p->AddWorker([] {});
  p->AddWorker([] { throw std::runtime_error("x"); });
  for (int i = 0; i < 6000 && journal_.Items().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(journal_.Items(), std::vector<std::string>{"hook stopped the agent"});
  EXPECT_TRUE(p->Stop(svc_).ok());
  // The added worker, the log-file watcher's (which ends at once without
  // "LogFiles") and the update watcher (which ends with the stop). The hook
  // runs after a worker's count is released, so it may still be on its way.
  for (int i = 0; i < 6000 && normal.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(normal.load(), 3);
}

// A transport that accepts or refuses every batch, recording the bodies.
class FakeTransport : public shipper::Transport {
 public:
  explicit FakeTransport(int status) : status_(status) {}
  shipper::PostResult Post(const runtime::Context&, const std::string&, const shipper::Headers&, std::string_view body,
                           size_t) override {
    std::lock_guard<std::mutex> lk(mu_);
    bodies_.emplace_back(body);
    shipper::PostResult r;
    r.status = status_;
    return r;
  }
  std::string All() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    for (auto& b : bodies_) s += b;
    return s;
  }

 private:
  int status_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

std::string SpoolText(const fs::path& root) {
  std::string all;
  if (!fs::exists(root)) return all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

TEST_F(ProgramTest, StopDeliversOrSpoolsQueuedEvents) {
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    EventCollectorRole();
    store_.Set("FlushInterval", "1h");  // only the stop flushes
    auto transport = std::make_shared<FakeTransport>(status);
    auto p = Make([transport](pipeline::Config c) {
      c.Transport = transport;
      c.ShutdownGrace = 200ms;
      c.BackoffInitialInterval = 10ms;
      c.BackoffMaxInterval = 20ms;
      return pipeline::RunEventsPipeline(c);
    });
    ASSERT_TRUE(p->Start(svc_).ok());
    p->WaitRunTask();
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(
          p->Events()->Send(event::MakeRaw("{\"n\":\"ev-" + std::to_string(status) + "-" + std::to_string(i) + "\"}")),
          runtime::ChanStatus::kOk);
    }
    ASSERT_TRUE(p->Stop(svc_).ok());
    std::string delivered = transport->All();
    std::string spooled = SpoolText(dir_ / "data" / "events");
    for (int i = 0; i < 20; ++i) {
      std::string marker = "ev-" + std::to_string(status) + "-" + std::to_string(i);
      if (status == 200) {
        // A batch that found no free sender is spooled, and the short grace
        // may end before a sender takes the file: either way it is kept.
        EXPECT_TRUE(delivered.find(marker) != std::string::npos || spooled.find(marker) != std::string::npos)
            << marker << " lost";
      } else {
        EXPECT_NE(spooled.find(marker), std::string::npos) << marker << " not spooled";
      }
    }
    fs::remove_all(dir_ / "data");
  }
}

// The start logs a line per optimisation rule before the pipeline that
// drains the events queue runs: more lines than the queue holds must not
// hold up the run task, and a stop then ends within its bounds.
TEST_F(ProgramTest, ManyRulesLoggedBeforeThePipelineRunsNeverHoldUpTheStop) {
  EventCollectorRole();
  store_.Set("LogLevel", "debug");
  config::Value rules = config::Value::array();
  for (int i = 0; i < 150; ++i) {
    rules.push_back(
        {{"uuid", "rule-" + std::to_string(i)},
         {"action", 1},
         {"filters", config::Value::array({{{"field", "process.name"}, {"operator", "=="}, {"value", "x"}}})}});
  }
  store_.Set("OptimizationRules", rules);
  auto p = Make([](pipeline::Config c) {
    event::RawEvent ev;
    while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
    }
    return runtime::Error();
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([p, stopped, this] {
    (void)p->Stop(svc_);
    stopped->store(true);
  });
  for (int i = 0; i < 3000 && !stopped->load(); ++i) std::this_thread::sleep_for(10ms);
  if (!stopped->load()) {
    stopper.detach();  // hung: the test fails rather than waiting forever
    FAIL() << "Stop did not return";
  }
  stopper.join();
  EXPECT_EQ(logs_->With("Optimization rule loaded").size(), 150u);
  EXPECT_EQ(exits_.load(), 0);
}

// ---- the event collectors ----

TEST_F(ProgramTest, AuditEventsReachThePipelineThroughTheWatcher) {
  EventCollectorRole();
  Journal seen;
  auto p = Make([&](pipeline::Config c) {
    event::RawEvent ev;
    while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
      std::string text(event::RawBytes(ev));
      if (text.find("\"action\":\"executed\"") != std::string::npos) seen.Add(text);
    }
    return runtime::Error();
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  for (int i = 0; i < 6000 && !audit_.kernel->Called("SetPID"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(audit_.kernel->Called("SetPID"));
  std::string hdr = "audit(1700001100.000:77): ";
  audit_.kernel->Push(1300, hdr +
                                "arch=c000003e syscall=59 success=yes exit=0 a0=1 a1=2 a2=3 a3=0 items=0 ppid=1 "
                                "pid=999999 auid=0 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 "
                                "tty=pts1 ses=1 comm=\"echo\" exe=\"/usr/bin/echo\" key=\"exec\"");
  audit_.kernel->Push(1309, hdr + "argc=2 a0=\"echo\" a1=\"wired-marker\"");
  audit_.kernel->Push(1320, hdr);
  for (int i = 0; i < 6000 && seen.Items().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(p->Stop(svc_).ok());
  auto items = seen.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].find("echo wired-marker"), std::string::npos) << items[0];
  EXPECT_EQ(audit_.rulesGiven, "-w /etc/passwd -p wa -k identity");
  EXPECT_TRUE(audit_.kernel->closed) << "the collector's client is closed by the stop";
  EXPECT_EQ(logs_->With("Starting audit collector").size(), 1u);
  EXPECT_EQ(exits_.load(), 0);
}

// A pipeline that takes every event until the queue closes.
runtime::Error DrainingPipeline(pipeline::Config c) {
  event::RawEvent ev;
  while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
  }
  return runtime::Error();
}

// Start-up fails (no rules, or a refused registration): the agent waits the
// failure's delay, then stops with status 1. The other delay is an hour, so
// picking the wrong one never ends within the test.
void FailedAuditStart(ProgramTest& t, bool noRules) {
  t.EventCollectorRole();
  if (noRules) {
    t.store_.Set("audit.use_system_rules", true);  // nothing loaded, the kernel holds none
    t.auditWaitNoRules_ = 50ms;
    t.auditWaitOther_ = 1h;
  } else {
    t.audit_.kernel->setPIDError = runtime::ErrnoError("audit set pid", EEXIST);
    t.auditWaitNoRules_ = 1h;
    t.auditWaitOther_ = 50ms;
  }
  auto p = t.Make(DrainingPipeline);
  ASSERT_TRUE(p->Start(t.svc_).ok());
  for (int i = 0; i < 6000 && t.exits_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(t.exits_.load(), 1);
  EXPECT_EQ(t.journal_.Items(), std::vector<std::string>{"exit 1"});
  auto failed = t.logs_->With("Impossible to start audit collector");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            noRules ? "no rules are configured" : "failed to set audit PID err: audit set pid: File exists");
  EXPECT_TRUE(p->Context().Done());
  EXPECT_TRUE(p->Events()->closed());
}

TEST_F(ProgramTest, NoAuditRulesStopTheAgentAfterTheirWait) { FailedAuditStart(*this, true); }
TEST_F(ProgramTest, OtherAuditStartFailuresStopTheAgentAfterTheirWait) { FailedAuditStart(*this, false); }

TEST_F(ProgramTest, AStopDuringTheAuditRetryWaitEndsIt) {
  EventCollectorRole();
  store_.Set("audit.use_system_rules", true);  // no rules: the long wait
  auto p = Make(DrainingPipeline);
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  for (int i = 0; i < 6000 && logs_->With("failed to retrieve rules").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(logs_->With("failed to retrieve rules").size(), 1u);
  ASSERT_TRUE(p->Stop(svc_).ok());  // would wait 300 s if the stop did not end the wait
  EXPECT_EQ(exits_.load(), 0);
  EXPECT_TRUE(logs_->With("Impossible to start audit collector").empty());
}

TEST_F(ProgramTest, AnAuditCollectorThatCannotBeCreatedStopsTheAgent) {
  EventCollectorRole();
  store_.Set("EnableDNSResolutions", true);
  audit_.openError = runtime::Error::New("probe refused");
  auto p = Make(DrainingPipeline);
  ASSERT_TRUE(p->Start(svc_).ok());
  for (int i = 0; i < 6000 && exits_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(exits_.load(), 1);
  auto failed = logs_->With("could not initialize Audit collector");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "probe refused");
  // The watcher ended on its closed queue, so the stop completed.
  EXPECT_EQ(logs_->With("Stopped Events watcher").size(), 1u);
  EXPECT_TRUE(p->Events()->closed());
}

TEST_F(ProgramTest, DNSCollectorEventsReachThePipelineAndItStopsWithTheAgent) {
  EventCollectorRole();
  store_.Set("EnableDNSResolutions", true);
  fs::create_directories(dir_ / "net" / "eth0");
  std::ofstream(dir_ / "net" / "eth0" / "operstate") << "up\n";
  dns_.InterfaceDir = (dir_ / "net").string();
  std::string capture = std::string(PCAP_TESTDATA) + "/sll.pcap";
  dns_.Open = [capture](const std::string&) { return pcap::OpenOffline(capture); };
  std::mutex mu;
  std::vector<std::string> dnsEvents;
  auto p = Make([&](pipeline::Config c) {
    event::RawEvent ev;
    while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
      if (ev.bytes().find("\"dns-query\"") == std::string::npos) continue;
      std::lock_guard<std::mutex> lk(mu);
      dnsEvents.push_back(ev.bytes());
    }
    return runtime::Error();
  });
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!dnsEvents.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(p->Stop(svc_).ok());
  EXPECT_EQ(exits_.load(), 0);
  ASSERT_EQ(dnsEvents.size(), 1u);
  EXPECT_NE(dnsEvents[0].find("\"name\":\"sll.example.org\""), std::string::npos);
  auto start = logs_->With("Capturing DNS traffic on all interfaces");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["Interfaces"], config::Value::array({"eth0"}));
  EXPECT_EQ(logs_->With("Stopping the capture of DNS traffic on all interfaces").size(), 1u);
  EXPECT_TRUE(logs_->With("The DNS collector is not available in this build yet").empty());
}

TEST_F(ProgramTest, ADNSCollectorThatCannotBeCreatedStopsTheAgent) {
  EventCollectorRole();
  store_.Set("EnableDNSResolutions", true);
  dns_.Devices = []() -> runtime::Result<std::vector<std::string>> {
    return runtime::Error::New("no capture device: permission denied");
  };
  auto p = Make(DrainingPipeline);
  ASSERT_TRUE(p->Start(svc_).ok());
  for (int i = 0; i < 6000 && exits_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(exits_.load(), 1);
  auto failed = logs_->With("could not initialize Pcap collector");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "panic");
  EXPECT_EQ(failed[0]["error"], "no capture device: permission denied");
  // The watcher ended on its closed queue, so the stop completed.
  EXPECT_EQ(logs_->With("Stopped Events watcher").size(), 1u);
  EXPECT_TRUE(p->Events()->closed());
}

TEST_F(ProgramTest, NoDNSCollectorUnlessEnabled) {
  EventCollectorRole();
  dns_.Devices = []() -> runtime::Result<std::vector<std::string>> {
    ADD_FAILURE() << "the DNS collector was created";
    return std::vector<std::string>{};
  };
  auto p = Make(DrainingPipeline);
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  ASSERT_TRUE(p->Stop(svc_).ok());
  EXPECT_EQ(exits_.load(), 0);
  EXPECT_TRUE(logs_->With("Capturing DNS traffic on all interfaces").empty());
}

TEST(ProgramDeathTest, RealExitStatuses) {
#if defined(AGENT_TEST_TSAN)
  // These exits end the process from a worker thread by design; the thread
  // sanitizer reports the other threads as leaked and changes the status.
  GTEST_SKIP() << "exit statuses are checked in the builds without the thread sanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeService svc;
  // The programs below (each in a child process) read the process-wide
  // settings: left on, their update watcher would make "downloads" in the
  // host's data directory and ask the default server for a release.
  EXPECT_EXIT(
      {
        config::Store::Process().Set("DisableAutoUpdate", true);
        auto p = std::make_shared<Program>();
        if (p->Start(svc)) std::exit(8);
        p->WaitRunTask();
        p->AddWorker([] { throw std::runtime_error("worker failed"); });
        std::this_thread::sleep_for(10s);
        std::exit(7);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        config::Store::Process().Set("DisableAutoUpdate", true);
        auto p = std::make_shared<Program>();
        if (p->Start(svc)) std::exit(8);
        p->WaitRunTask();
        p->Restart();
        std::exit(7);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServiceConfigTest, AgentDefinition) {
  service::Config c = ServiceConfig();
  EXPECT_EQ(c.Name, "QUELTAEndpointAgent");
  EXPECT_EQ(c.DisplayName, "QUELTAIO Endpoint Agent");
  EXPECT_EQ(c.Description, "QUELTAIO Endpoint Agent collecting events from the host");
  EXPECT_EQ(c.Executable, config::GetExecutableFullPath());
  EXPECT_TRUE(c.Arguments.empty());
  EXPECT_EQ(c.Option.GetString("RestartSec", ""), "50ms");
}

TEST_F(ProgramTest, UpdateWatcherRestartsTheAgentAfterAnInstalledUpdate) {
  std::atomic<int> checks{0};
  watchForUpdate_ = [&](const runtime::Context&) {
    checks++;
    return true;
  };
  auto p = Make();
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  auto end = std::chrono::steady_clock::now() + 60s;
  while (exits_.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(journal_.Items(), std::vector<std::string>{"exit 0"});
  EXPECT_EQ(checks.load(), 1);
  std::vector<std::string> order;
  for (const auto& e : logs_->Entries()) {
    std::string m = e["message"];
    if (m == "Starting update watcher" || m == "Exiting service so it can be restarted by the system" ||
        m == "Update Watcher stopped" || m == "Stopping the agent")
      order.push_back(m);
  }
  // The restart runs on a task of its own, so the watcher's last line and
  // the stop's first line may come in either order.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "Starting update watcher");
  EXPECT_EQ(order[1], "Exiting service so it can be restarted by the system");
  std::vector<std::string> last(order.begin() + 2, order.end());
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{"Stopping the agent", "Update Watcher stopped"}));
  EXPECT_TRUE(p->Context().Done());
}

TEST_F(ProgramTest, UpdateWatcherEndsAtOnceWhenAutoUpdateIsDisabledAndSurvivesACrash) {
  {
    store_.Set("DisableAutoUpdate", true);
    std::atomic<int> checks{0};
    watchForUpdate_ = [&](const runtime::Context&) {
      checks++;
      return false;
    };
    auto p = Make();
    ASSERT_TRUE(p->Start(svc_).ok());
    p->WaitRunTask();
    ASSERT_TRUE(p->Stop(svc_).ok());
    EXPECT_EQ(checks.load(), 0);
    EXPECT_EQ(logs_->With("Starting update watcher").size(), 1u);
    EXPECT_TRUE(logs_->With("Update Watcher stopped").empty());
  }
  logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
  store_.Set("DisableAutoUpdate", false);
  watchForUpdate_ = [](const runtime::Context&) -> bool { throw std::runtime_error("boom"); };
  auto p = Make();
  ASSERT_TRUE(p->Start(svc_).ok());
  p->WaitRunTask();
  auto end = std::chrono::steady_clock::now() + 60s;
  while (logs_->With("Update watcher exited").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(logs_->With("Update watcher exited").size(), 1u);
  // Only logged: the agent runs on.
  EXPECT_FALSE(p->Context().Done());
  EXPECT_TRUE(logs_->With("The program encountered an error and must exits").empty());
  ASSERT_TRUE(p->Stop(svc_).ok());
  EXPECT_TRUE(journal_.Items().empty());
}

}  // namespace
}  // namespace program
