#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "config/config.h"
#include "config/identity.h"
#include "delivery/buffer/spool.h"
#include "delivery/buffer/testutil.h"
#include "delivery/pipeline/pipeline.h"
#include "delivery/shipper/http_transport.h"
#include "kit/runtime/task.h"
#include "support/test_server.h"

extern char** environ;

using namespace testutil;
using std::chrono::milliseconds;

namespace pipeline {
namespace {

constexpr const char* kKey = "intake-key-1";

struct Intake {
  testsupport::TestCA ca = testsupport::TestCA::Create("pipeline test CA");
  std::unique_ptr<testsupport::TestServer> server = testsupport::TestServer::StartHTTPS(ca);
  testsupport::TempDir tmp;
  std::string ca_file = tmp.File("ca.pem");
  std::atomic<int> mode{200};  // status to answer; 0 = hang
  std::mutex mu;
  std::vector<std::string> delivered;  // bodies answered 200
  std::vector<std::string> tried;      // every body answered, in order

  // The server's threads use the members below: stop it before they go.
  ~Intake() { server->Stop(); }
  Intake() {
    ca.WriteCertFile(ca_file);
    server->SetHandler([this](const testsupport::ServerRequest& r) {
      testsupport::ServerReply reply;
      int m = mode.load();
      if (m == 0) {
        reply.hang = true;
        return reply;
      }
      reply.status = m;
      std::lock_guard<std::mutex> lk(mu);
      tried.push_back(r.body);
      if (m == 200) delivered.push_back(r.body);
      return reply;
    });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lk(mu);
    return delivered;
  }
  std::vector<std::string> Tried() {
    std::lock_guard<std::mutex> lk(mu);
    return tried;
  }
  std::vector<int> Numbers() {
    std::vector<int> out;
    for (auto& b : Bodies())
      for (int n : NumbersInBody(b)) out.push_back(n);
    return out;
  }
  bool WaitEvents(size_t n, milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Numbers().size() >= n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  Config Pipeline(buffer::EventQueue* events, const std::string& root) {
    Config c;
    c.Events = events;
    c.IntakeKey = kKey;
    c.FilePath = root;
    c.IntakeBatchURL = server->URL() + "/batch";
    c.NumConsumers = 2;
    c.FlushInterval = milliseconds(400);
    c.ShutdownGrace = milliseconds(300);
    c.BackoffInitialInterval = milliseconds(20);
    c.BackoffMaxInterval = milliseconds(100);
    c.Transport = shipper::NewServerTransport({.ca_bundle_path = ca_file});
    return c;
  }
};

std::vector<int> SpooledNumbers(const std::string& dir) {
  std::vector<int> out;
  for (auto& n : Names(dir)) {
    auto evs = buffer::DecodeSpoolFile(ReadFile(dir + "/" + n));
    if (!evs.ok()) continue;
    for (auto& e : *evs) out.push_back(NumberOf(e));
  }
  return out;
}

// Runs a pipeline on a thread; Close() closes its queue and waits.
struct Running {
  buffer::EventQueue events{100};
  runtime::Error result;
  std::thread t;
  explicit Running(std::function<Config(buffer::EventQueue*)> make) {
    Config c = make(&events);
    t = std::thread([this, c] { result = RunEventsPipeline(c); });
  }
  void Send(int from, int count, size_t size = 0) {
    for (int i = from; i < from + count; ++i) ASSERT_EQ(events.Send(Numbered(i, size)), runtime::ChanStatus::kOk);
  }
  void Close() {
    events.Close();
    t.join();
  }
  ~Running() {
    if (t.joinable()) Close();
  }
};

TEST(PipelineSpoolDir, NameIsTheKeysVersion5Uuid) {
  EXPECT_EQ(SpoolDir("/var/lib/endpoint-agent/events", kKey),
            "/var/lib/endpoint-agent/events/c4090e0f-f3f7-51a1-9637-941829635cd6");
  EXPECT_EQ(SpoolDir("", kKey), "c4090e0f-f3f7-51a1-9637-941829635cd6");
  EXPECT_NE(SpoolDir("/x", "other"), SpoolDir("/x", kKey));
}

TEST(PipelineBuild, ConstructorErrorsComeBackWithNothingStarted) {
  TempDir d;
  buffer::EventQueue q;
  Config no_events;
  no_events.IntakeKey = kKey;
  no_events.FilePath = d.path();
  EXPECT_EQ(RunEventsPipeline(no_events).message(), "events channel must be provided");
  Config no_key;
  no_key.Events = &q;
  no_key.FilePath = d.path();
  no_key.Transport = std::make_shared<FakeTransport>();
  EXPECT_EQ(RunEventsPipeline(no_key).message(), "intake key must be provided");
  // The spool directory was made before the shipper refused.
  EXPECT_EQ(ModeOf(SpoolDir(d.path(), "")), 0750u);
}

TEST(PipelineHttps, ThousandEventsGiveFourFullBatchesThenATimedOne) {
  Intake in;
  TempDir d;
  {
    Running p([&](buffer::EventQueue* q) {
      auto c = in.Pipeline(q, d.path());
      c.FlushInterval = milliseconds(1500);
      return c;
    });
    p.Send(0, 1003);
    ASSERT_TRUE(in.WaitEvents(1003, milliseconds(10000)));
    auto bodies = in.Bodies();
    ASSERT_EQ(bodies.size(), 5u);
    std::multiset<size_t> sizes;
    for (auto& b : bodies) sizes.insert(NumbersInBody(b).size());
    EXPECT_EQ(sizes, (std::multiset<size_t>{3, 250, 250, 250, 250}));
    EXPECT_EQ(NumbersInBody(bodies.back()), (std::vector<int>{1000, 1001, 1002}));
    p.Close();
    EXPECT_FALSE(p.result);
  }
  EXPECT_TRUE(ExactlyOnce(in.Numbers(), 1003));
  EXPECT_TRUE(Names(SpoolDir(d.path(), kKey)).empty());
}

TEST(PipelineHttps, OutageSpoolsEverythingAndRestartDeliversExactlyOnceOldestFirst) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kInfo);
  Intake in;
  TempDir d;
  const std::string dir = SpoolDir(d.path(), kKey);
  in.mode = 503;
  {
    Running p([&](buffer::EventQueue* q) {
      auto c = in.Pipeline(q, d.path());
      c.MaxNumEvents = 50;
      return c;
    });
    p.Send(0, 500);
    auto start = std::chrono::steady_clock::now();
    p.Close();  // stop while the intake is down
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(logs->Count("Sending events failed"), 0u);
  EXPECT_EQ(logs->Count("Event pipeline exited"), 1u);
  EXPECT_TRUE(in.Numbers().empty());
  auto names = Names(dir);
  ASSERT_FALSE(names.empty());
  for (auto& n : names) {
    ASSERT_TRUE(std::regex_match(n, std::regex(R"(events_\d{19}_\d{1,4}\.json)"))) << n;
    EXPECT_EQ(ModeOf(dir + "/" + n), 0644u);
  }
  std::vector<int> spooled = SpooledNumbers(dir);  // file by file, in name order
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_TRUE(ExactlyOnce(spooled, 500));

  // Back up: the old files go first, oldest first, then the new events.
  in.mode = 200;
  {
    Running p([&](buffer::EventQueue* q) {
      auto c = in.Pipeline(q, d.path());
      c.NumConsumers = 1;  // one sender, so the delivery order is the sending order
      c.MaxNumEvents = 50;
      return c;
    });
    ASSERT_TRUE(in.WaitEvents(500, milliseconds(10000)));
    p.Send(500, 100);
    ASSERT_TRUE(in.WaitEvents(600, milliseconds(10000)));
    p.Close();
  }
  auto got = in.Numbers();
  EXPECT_TRUE(ExactlyOnce(got, 600));
  std::vector<int> old(got.begin(), got.begin() + 500);
  EXPECT_EQ(old, spooled) << "spool files must be sent oldest first, before new batches";
  for (size_t i = 500; i < got.size(); ++i) EXPECT_GE(got[i], 500);
  EXPECT_TRUE(Names(dir).empty());
}

TEST(PipelineHttps, RetryableAnswersRetriedAndRefusalsGivenUp) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kDebug);
  Intake in;
  TempDir d;
  in.server->Enqueue({.status = 503});
  in.server->Enqueue({.status = 429});
  in.server->Enqueue({.status = 500});
  {
    Running p([&](buffer::EventQueue* q) {
      auto c = in.Pipeline(q, d.path());
      c.NumConsumers = 1;
      c.MaxNumEvents = 10;
      return c;
    });
    p.Send(0, 10);
    EXPECT_TRUE(in.WaitEvents(10, milliseconds(10000)));
    // The handler saw the fourth body before the server counted its request:
    // wait for the count itself.
    EXPECT_TRUE(in.server->WaitForRequests(4, milliseconds(10000)));
    EXPECT_EQ(in.server->RequestCount(), 4u);
    in.server->Enqueue({.status = 413, .body = "too large"});
    p.Send(10, 10);
    ASSERT_TRUE(in.server->WaitForRequests(5, milliseconds(10000)));
    p.Send(20, 10);
    ASSERT_TRUE(in.WaitEvents(20, milliseconds(10000)));
    p.Close();
  }
  auto got = in.Numbers();
  std::vector<int> want;
  for (int i = 0; i < 10; ++i) want.push_back(i);
  for (int i = 20; i < 30; ++i) want.push_back(i);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  auto l = logs->With("Non retryable error returned by the shipper");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["error"], "Request failed with status 413: too large");
  EXPECT_EQ(logs->Count("HTTP request to send logs to QUELTAIO failed"), 4u);
  if (HasFailure())
    for (auto& j : logs->Entries()) std::cerr << j.dump() << "\n";
}

// Every event taken is acknowledged exactly once, and only once it is
// delivered, written to the spool, or refused for good: a producer that
// saves its progress on these never saves past what a crash would lose.
TEST(PipelineAcknowledge, EveryEventOnceAndOnlyWhenSafe) {
  struct Case {
    int status;
    bool blocking;
  } cases[] = {{200, true}, {200, false}, {503, true}, {400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.blocking ? " blocking" : ""));
    Intake in;
    in.mode = c.status;
    TempDir d;
    const std::string dir = SpoolDir(d.path(), kKey);
    std::mutex mu;
    std::vector<int> acked(300, 0);
    std::atomic<int> unsafe{0};
    {
      Running p([&](buffer::EventQueue* q) {
        Config cfg = in.Pipeline(q, d.path());
        cfg.MaxNumEvents = 50;
        cfg.Blocking = c.blocking;
        cfg.Delivered = [&](uint64_t first, size_t count) {
          // Safe: at the intake or on disk. A sender may claim, send and
          // remove a file between the listing and the read: look again.
          std::set<int> safe;
          for (int tries = 0; tries < 50; ++tries) {
            for (int n : SpooledNumbers(dir)) safe.insert(n);
            for (int n : in.Numbers()) safe.insert(n);
            bool all = true;
            for (uint64_t i = first; i < first + count; ++i) all = all && safe.count(static_cast<int>(i));
            if (all || c.status == 400) break;
          }
          std::lock_guard<std::mutex> lk(mu);
          for (uint64_t i = first; i < first + count; ++i) {
            if (i >= acked.size()) {
              ++unsafe;
              continue;
            }
            ++acked[i];
            if (c.status != 400 && !safe.count(static_cast<int>(i))) ++unsafe;
          }
        };
        return cfg;
      });
      p.Send(0, 300);
      p.Close();
      ASSERT_FALSE(p.result);
    }
    EXPECT_EQ(unsafe.load(), 0);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(std::count(acked.begin(), acked.end(), 1), 300);
  }
}

// Child side of the kill test: runs a pipeline until it is killed.
TEST(PipelineChild, RunUntilKilled) {
  const char* root = std::getenv("PIPELINE_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "only run by PipelineKill";
  buffer::EventQueue q(100);
  Config c;
  c.Events = &q;
  c.IntakeKey = kKey;
  c.FilePath = root;
  c.IntakeBatchURL = std::getenv("PIPELINE_CHILD_URL");
  c.NumConsumers = 2;
  c.Transport = shipper::NewServerTransport({.ca_bundle_path = std::getenv("PIPELINE_CHILD_CA")});
  ASSERT_FALSE(RunEventsPipeline(c));  // only a kill ends it
}

TEST(PipelineKill, KilledMidSendLosesNothingOnDisk) {
  Intake in;
  TempDir d;
  const std::string dir = SpoolDir(d.path(), kKey);
  ASSERT_FALSE(buffer::MakeSpoolDir(dir));
  for (int f = 0; f < 10; ++f) {
    std::vector<event::RawEvent> evs;
    for (int i = f * 100; i < f * 100 + 100; ++i) evs.push_back(Numbered(i));
    ASSERT_TRUE(buffer::SaveToFile(evs, dir).ok());
  }
  in.mode = 0;  // every request hangs: both senders stay mid-send
  std::string self = "/proc/self/exe";
  std::vector<std::string> env_s = {"PIPELINE_CHILD_ROOT=" + d.path(),
                                    "PIPELINE_CHILD_URL=" + in.server->URL() + "/batch",
                                    "PIPELINE_CHILD_CA=" + in.ca_file};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=PipelineChild.RunUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  ASSERT_TRUE(in.server->WaitForRequests(2, milliseconds(10000)));
  size_t claimed = 0;
  for (auto& n : Names(dir)) claimed += n.ends_with(".processing");
  EXPECT_EQ(claimed, 2u);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  in.mode = 200;
  {
    Running p([&](buffer::EventQueue* q) { return in.Pipeline(q, d.path()); });
    ASSERT_TRUE(in.WaitEvents(1000, milliseconds(10000)));
    p.Close();
  }
  EXPECT_TRUE(ExactlyOnce(in.Numbers(), 1000));
  EXPECT_TRUE(Names(dir).empty());
}

// Child side of the outage kill test: a pipeline fed events
// [PIPELINE_CHILD_FROM, +PIPELINE_CHILD_COUNT) until it is killed.
TEST(PipelineChild, MakeEventsUntilKilled) {
  const char* root = std::getenv("PIPELINE_CHILD_ROOT");
  if (root == nullptr || std::getenv("PIPELINE_CHILD_FROM") == nullptr) GTEST_SKIP() << "only run by PipelineKill";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a failed parent
  Running p([&](buffer::EventQueue* q) {
    Config c;
    c.Events = q;
    c.IntakeKey = kKey;
    c.FilePath = root;
    c.IntakeBatchURL = std::getenv("PIPELINE_CHILD_URL");
    c.NumConsumers = 2;
    c.MaxNumEvents = 10;
    c.BackoffInitialInterval = milliseconds(20);
    c.BackoffMaxInterval = milliseconds(100);
    c.Transport = shipper::NewServerTransport({.ca_bundle_path = std::getenv("PIPELINE_CHILD_CA")});
    return c;
  });
  p.Send(std::atoi(std::getenv("PIPELINE_CHILD_FROM")), std::atoi(std::getenv("PIPELINE_CHILD_COUNT")));
  for (;;) ::pause();  // only a kill ends it
}

// Outage, SIGKILL, restart, several times: every event a killed process
// had accepted is delivered once the intake is back. Each process is
// killed only once both senders are retrying a batch (at least two
// attempts of two batches) and the rest of its events are spooled.
TEST(PipelineKill, KilledDuringOutagesLosesNoAcceptedEvent) {
  Intake in;
  TempDir d;
  const std::string dir = SpoolDir(d.path(), kKey);
  ASSERT_FALSE(buffer::MakeSpoolDir(dir));
  in.mode = 503;
  constexpr int kPerProcess = 40, kProcesses = 3;
  for (int k = 0; k < kProcesses; ++k) {
    const size_t tried_before = in.Tried().size();
    std::string self = "/proc/self/exe";
    std::vector<std::string> env_s = {
        "PIPELINE_CHILD_ROOT=" + d.path(), "PIPELINE_CHILD_URL=" + in.server->URL() + "/batch",
        "PIPELINE_CHILD_CA=" + in.ca_file, "PIPELINE_CHILD_FROM=" + std::to_string(k * kPerProcess),
        "PIPELINE_CHILD_COUNT=" + std::to_string(kPerProcess)};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=PipelineChild.MakeEventsUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    auto ready_to_kill = [&] {
      std::map<std::string, int> attempts;
      auto tried = in.Tried();
      for (size_t i = tried_before; i < tried.size(); ++i) ++attempts[tried[i]];
      std::set<int> held;
      int retried = 0;
      for (auto& [body, n] : attempts) {
        if (n < 2) continue;
        ++retried;
        for (int e : NumbersInBody(body)) held.insert(e);
      }
      for (auto& n : Names(dir)) {
        if (!n.ends_with(".json")) continue;
        auto evs = buffer::DecodeSpoolFile(ReadFile(dir + "/" + n));
        if (evs.ok())
          for (auto& e : *evs) held.insert(NumberOf(e));
      }
      return retried >= 2 && held.size() == static_cast<size_t>((k + 1) * kPerProcess);
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready_to_kill() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  in.mode = 200;
  const int total = kPerProcess * kProcesses;
  {
    Running p([&](buffer::EventQueue* q) { return in.Pipeline(q, d.path()); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto distinct = [&] {
      auto n = in.Numbers();
      return std::set<int>(n.begin(), n.end()).size();
    };
    while (distinct() < static_cast<size_t>(total) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(10));
    p.Close();
  }
  auto got = in.Numbers();
  std::set<int> distinct(got.begin(), got.end());
  for (int i = 0; i < total; ++i) EXPECT_TRUE(distinct.count(i)) << "event " << i << " lost";
  // A kill between a delivery and the removal of its file sends it twice;
  // the intake sees at least once, never less.
  std::cout << "events " << total << ", delivered " << got.size() << ", duplicates " << got.size() - distinct.size()
            << "\n";
  EXPECT_TRUE(Names(dir).empty());
}

// A blocking pipeline whose intake is down: the senders hold batches in
// back-off, the router waits on the next and the buffer on the router when
// the stop comes. The stop still returns, and every event is on disk.
TEST(PipelineStop, BlockingPipelineWithTheIntakeDownStopsAndSpoolsEverything) {
  Intake in;
  TempDir d;
  in.mode = 503;
  Running p([&](buffer::EventQueue* q) {
    auto c = in.Pipeline(q, d.path());
    c.Blocking = true;
    c.MaxNumEvents = 50;
    return c;
  });
  // Fewer than there is room for: two senders, the router and the buffer's
  // flush hold 50 each, the events queue 100.
  p.Send(0, 250);
  ASSERT_TRUE(in.server->WaitForRequests(2, milliseconds(10000)));
  auto start = std::chrono::steady_clock::now();
  p.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(in.Numbers().empty());
  EXPECT_TRUE(ExactlyOnce(SpooledNumbers(SpoolDir(d.path(), kKey)), 250));
}

// During an outage the spool is held to its quota as it is written, not
// only by the periodic clean (10 minutes away here): the oldest files go.
TEST(PipelineQuota, SpoolStaysWithinItsQuotaAsItIsWritten) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kInfo);
  Intake in;
  TempDir d;
  in.mode = 503;
  const std::string dir = SpoolDir(d.path(), kKey);
  constexpr int kEvents = 300, kPerBatch = 20;
  constexpr size_t kEventSize = 10000;
  {
    Running p([&](buffer::EventQueue* q) {
      auto c = in.Pipeline(q, d.path());
      c.MaxNumEvents = kPerBatch;
      c.BufferCacheSize = 1;  // MB
      return c;
    });
    p.Send(0, kEvents, kEventSize);
    p.Close();
  }
  auto size = buffer::DirSize(dir);
  ASSERT_TRUE(size.ok());
  const int64_t batch_file = kPerBatch * (kEventSize + 64);
  EXPECT_LE(*size, 1000000 + batch_file) << "spool of " << *size << " bytes";
  auto removed = logs->With("Old events removed from disk");
  ASSERT_FALSE(removed.empty());
  int64_t files = 0, bytes = 0;
  for (auto& l : removed) {
    files += l["files"].get<int64_t>();
    bytes += l["bytes"].get<int64_t>();
  }
  EXPECT_GT(files, 0);
  EXPECT_GE(bytes, static_cast<int64_t>(kEvents * kEventSize) - 1000000 - 3 * batch_file);
  // The oldest went: the last batch made is still there.
  auto kept = SpooledNumbers(dir);
  EXPECT_NE(std::find(kept.begin(), kept.end(), kEvents - 1), kept.end());
}

TEST(PipelineStop, ReturnsAfterTheGraceWhenTheIntakeHangs) {
  Intake in;
  TempDir d;
  in.mode = 0;
  Running p([&](buffer::EventQueue* q) {
    auto c = in.Pipeline(q, d.path());
    c.ShutdownGrace = milliseconds(500);
    return c;
  });
  p.Send(0, 20);
  ASSERT_TRUE(in.server->WaitForRequests(1, milliseconds(10000)));
  auto start = std::chrono::steady_clock::now();
  p.Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(ExactlyOnce(SpooledNumbers(SpoolDir(d.path(), kKey)), 20));
}

}  // namespace
}  // namespace pipeline

namespace pipeline {
namespace {

TEST(AgentPipeline, UnbuildablePipelineIsAFatalStop) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kInfo);
  TempDir d;
  config::SetDirsForTest({d / "opt", d / "etc", d / "backup", d / "data", d / "log", ""});
  config::Store store;
  store.Set("IntakeKey", "");
  buffer::EventQueue q(100);
  // Returned, not thrown: the worker hands it to its crash hook.
  std::exception_ptr fatal;
  ASSERT_NO_THROW(fatal = RunAgentPipeline(&q, AgentSettings::From(store)));
  ASSERT_TRUE(fatal);
  EXPECT_THROW(std::rethrow_exception(fatal), logging::PanicError);
  EXPECT_EQ(runtime::DescribeException(fatal), "Impossible to start the events pipeline");
  EXPECT_TRUE(logs->With("Event pipeline stopped").empty());
  auto l = logs->With("Impossible to start the events pipeline");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["error"], "intake key must be provided");
  EXPECT_EQ(l[0]["level"], "panic");
  EXPECT_EQ(ModeOf(SpoolDir(d / "data/events", "")), 0750u);
}

TEST(AgentPipeline, SettingsFromTheStore) {
  TempDir d;
  config::SetDirsForTest({d / "opt", d / "etc", d / "backup", d / "data", d / "log", ""});
  config::Store store;
  auto s = AgentSettings::From(store);
  EXPECT_EQ(s.IntakeKey, "");
  EXPECT_EQ(s.FilePath, d / "data/events");
  EXPECT_EQ(s.IntakeBatchURL, config::IntakeBatchURL(store));
  EXPECT_EQ(s.MaxNumEvents, 250);
  EXPECT_EQ(s.FlushInterval, std::chrono::seconds(5));
  EXPECT_EQ(s.BufferCacheSize, 100);
  EXPECT_EQ(s.HTTP.proxy_url, "");
  EXPECT_EQ(s.HTTP.ca_bundle_path, "");

  const std::string bundle = d / "bundle.pem";
  testsupport::TestCA::Create("pipeline test CA").WriteCertFile(bundle);
  ASSERT_FALSE(
      store.LoadYaml("IntakeKey: key-1\nIntakeBatchUrl: https://in.example/b/\nMaxNumEvents: 99999999999\n"
                     "FlushInterval: 250ms\nEventBufferCacheSize: 7\n"
                     "HTTPProxyURL: http://proxy.test.example:3128\nCABundlePath: " +
                     bundle + "\n"));
  s = AgentSettings::From(store);
  EXPECT_EQ(s.IntakeKey, "key-1");
  EXPECT_EQ(s.IntakeBatchURL, "https://in.example/b") << "one trailing slash removed";
  EXPECT_EQ(s.MaxNumEvents, INT_MAX) << "clamped";
  EXPECT_EQ(s.FlushInterval, milliseconds(250));
  EXPECT_EQ(s.BufferCacheSize, 7);
  EXPECT_EQ(s.HTTP.proxy_url, "http://proxy.test.example:3128");
  EXPECT_EQ(s.HTTP.ca_bundle_path, bundle);

  buffer::EventQueue q(1);
  Config c = AgentConfig(&q, s);
  EXPECT_EQ(c.Events, &q);
  EXPECT_EQ(c.IntakeKey, "key-1");
  EXPECT_EQ(c.FilePath, s.FilePath);
  EXPECT_EQ(c.IntakeBatchURL, "https://in.example/b");
  EXPECT_EQ(c.MaxNumEvents, INT_MAX);
  EXPECT_EQ(c.FlushInterval, milliseconds(250));
  EXPECT_EQ(c.BufferCacheSize, 7);
  EXPECT_EQ(c.NumConsumers, 2);
  EXPECT_FALSE(c.Blocking);
  // The intake client is the server client of those settings.
  auto* transport = dynamic_cast<shipper::ClientTransport*>(c.Transport.get());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->client().HasFixedProxy());
  EXPECT_EQ(transport->client().TLS().Count(), utils::LoadTLSConfigFrom(bundle).Count());
}

}  // namespace
}  // namespace pipeline
