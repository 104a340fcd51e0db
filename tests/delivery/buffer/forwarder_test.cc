#include <sys/stat.h>

#include <regex>
#include <thread>

#include "delivery/buffer/forwarder.h"
#include "delivery/buffer/spool.h"
#include "delivery/buffer/testutil.h"

using namespace testutil;
using std::chrono::milliseconds;

namespace buffer {
namespace {

struct Rig {
  TempDir dir;
  BatchQueue batches{0};
  std::shared_ptr<FakeTransport> http = std::make_shared<FakeTransport>();
  shipper::Config ship_cfg;
  std::unique_ptr<shipper::Shipper> ship;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  ForwarderConfig cfg;
  std::unique_ptr<Forwarder> fwd;

  explicit Rig(int consumers = 1) {
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Context::Background());
    ship_cfg.Context = ctx;
    ship_cfg.IntakeKey = "key";
    ship_cfg.URL = "https://intake.test/batch";
    ship = shipper::NewShipper(ship_cfg, http).value();
    cfg.Context = ctx;
    cfg.Batches = &batches;
    cfg.Shipper = ship.get();
    cfg.FilePath = dir.path();
    cfg.BackoffInitialInterval = milliseconds(10);
    cfg.BackoffMaxInterval = milliseconds(40);
    cfg.NumConsumers = consumers;
    Remake();
  }
  // The forwarder keeps its own copy of the settings: changes to `cfg`
  // take a new one.
  void Remake() { fwd = NewForwarder(cfg).value(); }
  // A spool file holding events [from, from+count).
  std::string Spool(const std::string& name, int from, int count) {
    std::vector<event::RawEvent> evs;
    for (int i = from; i < from + count; ++i) evs.push_back(Numbered(i));
    std::string body;
    event::AppendEventsArray(body, evs);
    WriteFile(dir / name, body);
    return dir / name;
  }
  void Queue(int from, int count) {
    auto b = std::make_unique<Batch>();
    for (int i = from; i < from + count; ++i) b->Events.push_back(Numbered(i));
    ASSERT_EQ(batches.Send(b), runtime::ChanStatus::kOk);
  }
  // Every event number found in the spool directory.
  std::vector<int> Spooled() {
    std::vector<int> out;
    for (auto& n : Names(dir.path())) {
      auto evs = DecodeSpoolFile(ReadFile(dir / n));
      if (!evs.ok()) continue;
      for (auto& e : *evs) out.push_back(NumberOf(e));
    }
    return out;
  }
};

TEST(ForwarderSettings, ChecksInOrderAndDefaults) {
  Rig r;
  auto check = [](ForwarderConfig c, const std::string& want) {
    auto f = NewForwarder(c);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), want);
  };
  ForwarderConfig c = r.cfg;
  c.FilePath = "";
  c.Context.reset();
  check(c, "filePath must be provided");
  c = r.cfg;
  c.Context.reset();
  c.Shipper = nullptr;
  check(c, "context must be provided");
  c = r.cfg;
  c.Shipper = nullptr;
  c.Batches = nullptr;
  check(c, "a shipper must be provided");
  c = r.cfg;
  c.Batches = nullptr;
  check(c, "a batches channel must be provided");
  ForwarderConfig d = r.cfg;
  d.BackoffInitialInterval = d.BackoffMaxInterval = d.BackoffMaxElapsedTime = {};
  d.NumConsumers = 0;
  auto made = NewForwarder(d);
  ASSERT_TRUE(made.ok());
  const ForwarderConfig& used = (*made)->config();
  EXPECT_EQ(used.BackoffInitialInterval, milliseconds(500));
  EXPECT_EQ(used.BackoffMaxInterval, std::chrono::seconds(60));
  EXPECT_EQ(used.BackoffMaxElapsedTime, std::chrono::nanoseconds(0));
  EXPECT_EQ(used.NumConsumers, 1);
}

// The forwarder and its shipper work on copies of their settings: what the
// caller does to its structs once they are made reaches neither.
TEST(ForwarderSettings, LaterChangesToTheCallersStructsDoNotReachIt) {
  Rig r;
  TempDir elsewhere;
  r.cfg.FilePath = elsewhere.path();
  r.cfg.NumConsumers = 0;
  r.ship_cfg.URL = "https://elsewhere.test/batch";
  r.ship_cfg.IntakeKey = "other";
  r.Spool("events_1000000000000000001_1.json", 0, 2);
  std::thread t([&] { r.fwd->Consume(); });
  r.batches.Close();
  t.join();
  EXPECT_EQ(r.http->DeliveredNumbers(), (std::vector<int>{0, 1}));
  auto sent = r.http->Delivered();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://intake.test/batch");
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["intake_key"], "key");
  EXPECT_TRUE(Names(r.dir.path()).empty());
  EXPECT_EQ(r.fwd->config().FilePath, r.dir.path());
  EXPECT_EQ(r.ship->config().URL, "https://intake.test/batch");
}

TEST(ForwarderSend, SpoolFilesGoOldestFirstBeforeQueuedBatches) {
  Rig r;
  r.Spool("events_1000000000000000003_1.json", 20, 2);
  r.Spool("events_1000000000000000001_1.json", 0, 2);
  r.Spool("events_1000000000000000002_1.json", 10, 2);
  std::thread t([&] { r.fwd->Consume(); });
  r.Queue(30, 2);
  r.batches.Close();
  t.join();
  EXPECT_EQ(r.http->DeliveredNumbers(), (std::vector<int>{0, 1, 10, 11, 20, 21, 30, 31}));
  EXPECT_TRUE(Names(r.dir.path()).empty());
}

TEST(ForwarderSend, RetryableAnswersAreRetriedUntilDelivered) {
  for (int status : {500, 503, 429, 408, 302, 101}) {
    auto logs = testsupport::LogCapture::Install();
    Rig r;
    r.http->script = {Status(status), Status(status), Status(200)};
    std::thread t([&] { r.fwd->Consume(); });
    r.Queue(0, 3);
    r.batches.Close();
    t.join();
    EXPECT_EQ(r.http->Attempts().size(), 3u) << status;
    EXPECT_EQ(r.http->DeliveredNumbers(), (std::vector<int>{0, 1, 2})) << status;
    EXPECT_EQ(logs->Count("HTTP request to send logs to QUELTAIO failed"), 2u) << status;
    EXPECT_EQ(logs->Count("Non retryable error returned by the shipper"), 0u) << status;
    EXPECT_TRUE(Names(r.dir.path()).empty()) << status;
  }
}

// A batch that only the sender's memory holds dies with the process: after
// a first attempt that may be retried, it is claimed on disk before the
// next, and its file goes once it is delivered or refused.
TEST(ForwarderSend, RetriedBatchIsClaimedOnDiskBeforeItsSecondAttempt) {
  struct Case {
    shipper::PostResult first;
    shipper::PostResult last;
    bool delivered;
  };
  for (const Case& c :
       {Case{Status(503), Status(200), true}, Case{TransportError("connection refused"), Status(200), true},
        Case{Status(503), Status(400), false}}) {
    Rig r;
    std::vector<std::vector<std::string>> seen;  // directory at each attempt
    std::vector<int> on_disk;
    int calls = 0;
    r.http->fallback = [&](const FakeTransport::Request&) {
      seen.push_back(Names(r.dir.path()));
      if (calls == 1) on_disk = r.Spooled();
      return calls++ == 0 ? c.first : c.last;
    };
    std::thread t([&] { r.fwd->Consume(); });
    r.Queue(0, 3);
    r.batches.Close();
    t.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].empty()) << "a first attempt writes nothing";
    ASSERT_EQ(seen[1].size(), 1u);
    EXPECT_TRUE(std::regex_match(seen[1][0], std::regex(R"(events_\d{19}_\d{1,4}\.json\.processing)"))) << seen[1][0];
    EXPECT_TRUE(ExactlyOnce(on_disk, 3));
    EXPECT_EQ(r.http->DeliveredNumbers().size(), c.delivered ? 3u : 0u);
    EXPECT_TRUE(Names(r.dir.path()).empty());
  }
}

TEST(ForwarderSend, RefusedBatchIsGivenUpOnceAndItsFileDeleted) {
  for (int status : {400, 413, 401, 404}) {
    auto logs = testsupport::LogCapture::Install();
    Rig r;
    r.Spool("events_1_1.json", 0, 2);
    r.http->script = {Status(status, "too big")};
    std::thread t([&] { r.fwd->Consume(); });
    r.batches.Close();
    t.join();
    EXPECT_EQ(r.http->Attempts().size(), 1u) << status;
    EXPECT_TRUE(Names(r.dir.path()).empty()) << status;
    auto l = logs->With("Non retryable error returned by the shipper");
    ASSERT_EQ(l.size(), 1u) << status;
    EXPECT_EQ(l[0]["error"], "Request failed with status " + std::to_string(status) + ": too big");
    EXPECT_EQ(logs->Count("Sending events failed"), 0u);
  }
}

TEST(ForwarderSend, BackOffWaitsGrowBetweenAttempts) {
  Rig r;
  r.cfg.BackoffInitialInterval = milliseconds(40);
  r.cfg.BackoffMaxInterval = milliseconds(1000);
  r.Remake();
  std::vector<std::chrono::steady_clock::time_point> at;
  std::mutex mu;
  r.http->fallback = [&](const FakeTransport::Request&) {
    std::lock_guard<std::mutex> lk(mu);
    at.push_back(std::chrono::steady_clock::now());
    return at.size() < 5 ? Status(503) : Status(200);
  };
  std::thread t([&] { r.fwd->Consume(); });
  r.Queue(0, 1);
  r.batches.Close();
  t.join();
  ASSERT_EQ(at.size(), 5u);
  // Waits are drawn from [0.5 I, 1.5 I] with I = 40, 60, 90, 135 ms.
  const double I[] = {40, 60, 90, 135};
  for (int i = 0; i < 4; ++i) {
    double ms = std::chrono::duration<double, std::milli>(at[i + 1] - at[i]).count();
    EXPECT_GE(ms, 0.5 * I[i] - 1) << i;
    // The upper bound leaves room for a loaded machine's scheduling and
    // still catches waits drawn from the maximum interval (500 ms or more).
    EXPECT_LE(ms, 1.5 * I[i] + 300) << i;
  }
}

TEST(ForwarderStop, UndeliveredBatchIsSpooledWithoutFailureLine) {
  auto logs = testsupport::LogCapture::Install();
  Rig r;
  r.http->fallback = [](const FakeTransport::Request&) { return TransportError("connection refused"); };
  std::thread t([&] { r.fwd->Consume(); });
  r.Queue(0, 4);
  // Stop once the batch has been retried at least once (waiting for the
  // retry, not a fixed time, which a loaded machine can stretch).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.http->Attempts().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  r.cancel();
  r.batches.Close();
  t.join();
  EXPECT_TRUE(ExactlyOnce(r.Spooled(), 4));
  EXPECT_EQ(logs->Count("Sending events failed"), 0u);
  EXPECT_GE(r.http->Attempts().size(), 2u);
}

TEST(ForwarderStop, UndeliveredFileIsReleasedNotDuplicated) {
  Rig r;
  r.Spool("events_1_1.json", 0, 3);
  r.http->fallback = [](const FakeTransport::Request&) { return Status(503); };
  std::thread t([&] { r.fwd->Consume(); });
  // Stop once the file is being sent (claimed), not after a fixed time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.http->Attempts().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(r.http->Attempts().empty()) << "the spooled file was never sent";
  r.cancel();
  r.batches.Close();
  t.join();
  EXPECT_EQ(Names(r.dir.path()), std::vector<std::string>{"events_1_1.json"});
  EXPECT_TRUE(ExactlyOnce(r.Spooled(), 3));
}

TEST(ForwarderStop, BatchesArrivingAfterSendersEndedAreSpooled) {
  Rig r;
  r.cancel();  // senders end at once
  std::thread t([&] { r.fwd->Consume(); });
  r.Queue(0, 2);
  r.Queue(2, 2);
  r.batches.Close();
  t.join();
  EXPECT_TRUE(ExactlyOnce(r.Spooled(), 4));
  EXPECT_TRUE(r.http->Attempts().empty());
}

TEST(ForwarderFiles, UndecodableFileIsRemovedWithItsContentLogged) {
  auto logs = testsupport::LogCapture::Install();
  for (std::string content : {"not json", "[1,2]", "{\"a\":\"b\"}", "null", "[\"cut"}) {
    Rig r;
    WriteFile(r.dir / "events_1_1.json", content);
    std::thread t([&] { r.fwd->Consume(); });
    r.batches.Close();
    t.join();
    EXPECT_TRUE(Names(r.dir.path()).empty()) << content;
    EXPECT_TRUE(r.http->Attempts().empty()) << content;
    auto l = logs->With("Impossible to unmarshall events from file");
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back()["FileContent"], content);
    EXPECT_EQ(l.back()["FilePath"], r.dir / "events_1_1.json.processing");
  }
}

TEST(ForwarderFiles, EmptyArrayIsSentAsEmptyBatchAndDeleted) {
  Rig r;
  WriteFile(r.dir / "events_1_1.json", "[]");
  std::thread t([&] { r.fwd->Consume(); });
  r.batches.Close();
  t.join();
  ASSERT_EQ(r.http->Delivered().size(), 1u);
  EXPECT_EQ(r.http->Delivered()[0].body, "{\"intake_key\":\"key\",\"jsons\":[]}");
  EXPECT_TRUE(Names(r.dir.path()).empty());
}

TEST(ForwarderFiles, UnreadableFileIsReleasedNotStranded) {
  auto logs = testsupport::LogCapture::Install();
  Rig r;
  ASSERT_EQ(::mkfifo((r.dir / "events_1_1.json").c_str(), 0644), 0);
  std::thread t([&] { r.fwd->Consume(); });
  // Stop once a sender has tried the file, not after a fixed time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logs->Count("Impossible read file from disk") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  r.cancel();
  r.batches.Close();
  t.join();
  EXPECT_EQ(Names(r.dir.path()), std::vector<std::string>{"events_1_1.json"});
  EXPECT_GE(logs->Count("Impossible read file from disk"), 1u);
}

TEST(ForwarderConcurrency, SendersNeverShareAFile) {
  Rig r(4);
  for (int f = 0; f < 60; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "events_%019d_1.json", f);
    r.Spool(name, f * 5, 5);
  }
  r.http->delay = milliseconds(1);
  std::thread t([&] { r.fwd->Consume(); });
  r.batches.Close();
  t.join();
  EXPECT_TRUE(ExactlyOnce(r.http->DeliveredNumbers(), 300));
  EXPECT_TRUE(Names(r.dir.path()).empty());
}

}  // namespace
}  // namespace buffer
