#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "delivery/buffer/buffer.h"
#include "delivery/buffer/spool.h"
#include "delivery/buffer/testutil.h"

using namespace testutil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace buffer {
namespace {

struct Received {
  Reason reason;
  std::vector<int> numbers;
  Clock::time_point at;
};

// Runs a buffer on its own thread and records the batches it hands over.
struct BufferRig {
  EventQueue events{100};
  BatchQueue batches{0};
  Config cfg;
  std::unique_ptr<Buffer> buf;
  std::thread runner, reader;
  std::mutex mu;
  std::vector<Received> got;
  Clock::time_point start;

  BufferRig(int max, milliseconds interval) {
    cfg = Config{&events, &batches, max, interval};
    buf = NewBuffer(cfg).value();
    start = Clock::now();
    runner = std::thread([this] { buf->Consume(); });
    reader = std::thread([this] {
      BatchPtr b;
      while (batches.Recv(b) == runtime::ChanStatus::kOk) {
        Received r{b->reason, {}, Clock::now()};
        for (auto& e : b->Events) r.numbers.push_back(NumberOf(e));
        std::lock_guard<std::mutex> lk(mu);
        got.push_back(std::move(r));
      }
    });
  }
  void Send(int from, int count) {
    for (int i = from; i < from + count; ++i) ASSERT_EQ(events.Send(Numbered(i)), runtime::ChanStatus::kOk);
  }
  std::vector<Received> Batches() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
  bool WaitBatches(size_t n, milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (Batches().size() >= n) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
  void Close() {
    events.Close();
    runner.join();
    reader.join();
  }
  ~BufferRig() {
    if (runner.joinable()) Close();
  }
};

TEST(BufferSettings, ChecksAndDefaults) {
  EventQueue ev;
  BatchQueue b;
  Config none{nullptr, &b};
  EXPECT_EQ(NewBuffer(none).error().message(), "events channel must be provided");
  Config no_batches{&ev, nullptr};
  EXPECT_EQ(NewBuffer(no_batches).error().message(), "a batches channel must be provided");
  for (int max : {0, -5}) {
    Config c{&ev, &b, max, std::chrono::nanoseconds(-1)};
    auto made = NewBuffer(c);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ((*made)->config().MaxNumEvents, 250);
    EXPECT_EQ((*made)->config().FlushInterval, std::chrono::seconds(5));
  }
}

// The buffer works on its own copy of its settings: raising the batch size
// in the caller's struct once it runs changes nothing.
TEST(BufferSettings, LaterChangesToTheCallersStructDoNotReachIt) {
  BufferRig rig(2, milliseconds(60000));
  rig.cfg.MaxNumEvents = 1000;
  rig.cfg.FlushInterval = milliseconds(100);
  rig.Send(0, 2);
  ASSERT_TRUE(rig.WaitBatches(1, milliseconds(10000)));
  rig.Close();
  auto b = rig.Batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].reason, "MaxEventsReached");
  EXPECT_EQ(b[0].numbers, (std::vector<int>{0, 1}));
  EXPECT_EQ(rig.buf->config().MaxNumEvents, 2);
}

// Values that once took the agent down: a huge batch size reserved
// gigabytes up front (bad_alloc at every start), a nanosecond interval
// spun a core on timed flushes.
TEST(BufferSettings, HugeBatchSizeAndTinyIntervalAreSafe) {
  auto logs = testsupport::LogCapture::Install();
  {
    BufferRig rig(2000000000, milliseconds(60000));
    rig.Send(0, 5000);  // past the reservation: the list grows
    rig.Close();
    auto b = rig.Batches();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].reason, "ManualFlush");
    EXPECT_EQ(b[0].numbers.size(), 5000u);
  }
  EventQueue ev;
  BatchQueue b;
  for (auto interval : {std::chrono::nanoseconds(10), std::chrono::nanoseconds(milliseconds(99))}) {
    Config c{&ev, &b, 10, interval};
    auto made = NewBuffer(c);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ((*made)->config().FlushInterval, milliseconds(100));
  }
  auto l = logs->With("FlushInterval is too short, the minimum is used");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["level"], "warn");
  EXPECT_EQ(l[0]["flush_interval_ns"], 10);
  Config ok{&ev, &b, 10, milliseconds(100)};
  auto made = NewBuffer(ok);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->config().FlushInterval, milliseconds(100));
  EXPECT_EQ(logs->With("FlushInterval is too short, the minimum is used").size(), 2u);
}

// Batches are timed where they are received: scheduling delays can only
// make them later than the buffer handed them over. So the checks below
// measure from a moment known to come before what restarts or starts the
// buffer's period (the rig's start, the start of a send), never from the
// reception of an earlier batch, which may itself have been late.

TEST(BufferBatches, ThousandEventsGiveFourFullBatchesAndThreeMoreGiveOneTimedBatch) {
  BufferRig rig(250, milliseconds(600));
  const auto sending = Clock::now();
  rig.Send(0, 1003);
  ASSERT_TRUE(rig.WaitBatches(5, milliseconds(5000)));
  auto b = rig.Batches();
  ASSERT_EQ(b.size(), 5u);
  std::vector<int> all;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b[i].reason, "MaxEventsReached");
    EXPECT_EQ(b[i].numbers.size(), 250u);
  }
  EXPECT_EQ(b[4].reason, "MaxIntervalReached");
  EXPECT_EQ(b[4].numbers, (std::vector<int>{1000, 1001, 1002}));
  for (auto& x : b) all.insert(all.end(), x.numbers.begin(), x.numbers.end());
  for (int i = 0; i < 1003; ++i) ASSERT_EQ(all[i], i) << "order";
  // The timed batch comes a whole interval after the last count flush,
  // which came after the sending began.
  EXPECT_GE(b[4].at - sending, milliseconds(600));
  rig.Close();
  EXPECT_EQ(rig.Batches().size(), 5u) << "nothing left for the final flush";
}

TEST(BufferBatches, CountFlushRestartsTheTimer) {
  BufferRig rig(5, milliseconds(600));
  std::this_thread::sleep_for(milliseconds(400));
  const auto sending = Clock::now();
  rig.Send(0, 5);  // count flush at ~400 ms: the tick due at 600 ms moves to ~1000 ms
  rig.Send(5, 1);
  ASSERT_TRUE(rig.WaitBatches(2, milliseconds(3000)));
  auto b = rig.Batches();
  EXPECT_EQ(b[0].reason, "MaxEventsReached");
  EXPECT_EQ(b[1].reason, "MaxIntervalReached");
  EXPECT_EQ(b[1].numbers, std::vector<int>{5});
  // Not at the old tick (600 ms after the start, 200 ms after the send):
  // a whole period after the count flush, itself after the send began.
  EXPECT_GE(b[1].at - sending, milliseconds(600));
}

// A timed flush keeps the buffer's rhythm: an event that comes mid-period
// goes out at the next tick, half a period later, where a timer restarted
// by events, or started by a batch's first event, would wait a whole
// period. Delays can only make a batch later, so the rhythm shows in the
// quickest of a few rounds (a restarted timer never gives one under a
// period), and no timed batch ever comes early: the k-th not before k
// periods after the buffer started.
TEST(BufferBatches, TimedFlushKeepsThePeriod) {
  constexpr auto kPeriod = milliseconds(500);
  constexpr int kRounds = 4;
  BufferRig rig(100, kPeriod);
  rig.Send(0, 1);
  ASSERT_TRUE(rig.WaitBatches(1, 4 * kPeriod));
  auto quickest = Clock::duration::max();
  for (int round = 1; round <= kRounds; ++round) {
    // Half a period after the last batch, which came at a tick or later.
    std::this_thread::sleep_until(rig.Batches().back().at + kPeriod / 2);
    const auto sent = Clock::now();
    rig.Send(round, 1);
    ASSERT_TRUE(rig.WaitBatches(round + 1, 4 * kPeriod)) << "round " << round;
    quickest = std::min(quickest, rig.Batches().back().at - sent);
  }
  EXPECT_LT(quickest, kPeriod * 3 / 4) << "every event waited about a period: the timer does not keep its rhythm";
  auto b = rig.Batches();
  ASSERT_EQ(b.size(), kRounds + 1u);
  for (size_t k = 0; k < b.size(); ++k) {
    EXPECT_EQ(b[k].reason, "MaxIntervalReached") << k;
    EXPECT_EQ(b[k].numbers, std::vector<int>{static_cast<int>(k)}) << k;
    EXPECT_GE(b[k].at - rig.start, kPeriod * static_cast<int>(k + 1)) << "batch " << k << " before its tick";
  }
}

TEST(BufferBatches, QuietTicksSendNothingAndCloseFlushesTheRest) {
  auto logs = testsupport::LogCapture::Install();
  BufferRig rig(100, milliseconds(50));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(rig.Batches().empty());
  rig.events.Close();
  rig.runner.join();
  rig.reader.join();
  EXPECT_TRUE(rig.Batches().empty());
  EXPECT_TRUE(rig.batches.closed());
  EXPECT_EQ(logs->Count("Exiting Buffer"), 1u);
}

TEST(BufferBatches, CloseWithEventsGivesOneManualFlush) {
  BufferRig rig(100, milliseconds(60000));
  rig.Send(0, 7);
  rig.Close();
  auto b = rig.Batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].reason, "ManualFlush");
  EXPECT_EQ(b[0].numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(BufferBatches, ConcurrentPublishersFillExactBatchesAndLoseNothing) {
  // Four publishers append to the same batches: every batch but the last
  // is full, each publisher's events keep their order, none is lost.
  constexpr int kPublishers = 4, kEach = 2500;
  BufferRig rig(250, milliseconds(60000));
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) publishers.emplace_back([&rig, p] { rig.Send(p * kEach, kEach); });
  for (auto& t : publishers) t.join();
  ASSERT_TRUE(rig.WaitBatches(kPublishers * kEach / 250, milliseconds(10000)));
  rig.Close();
  auto b = rig.Batches();
  ASSERT_EQ(b.size(), static_cast<size_t>(kPublishers * kEach / 250)) << "a last, partial batch was cut";
  std::vector<int> next(kPublishers, 0);
  for (const auto& batch : b) {
    EXPECT_EQ(batch.reason, "MaxEventsReached");
    EXPECT_EQ(batch.numbers.size(), 250u);
    for (int n : batch.numbers) {
      ASSERT_EQ(n % kEach, next[n / kEach]) << "publisher " << n / kEach;
      ++next[n / kEach];
    }
  }
  for (int p = 0; p < kPublishers; ++p) EXPECT_EQ(next[p], kEach);
}

TEST(RouterSettings, ChecksAndCreatesTheDirectory) {
  auto logs = testsupport::LogCapture::Install();
  TempDir d;
  BatchQueue in, out;
  RouterConfig no_path{&in, &out, "", false};
  EXPECT_EQ(NewRouter(no_path).error().message(), "FilePath must be provided");
  RouterConfig no_in{nullptr, &out, d.path(), false};
  EXPECT_EQ(NewRouter(no_in).error().message(), "an incoming batches channel must be provided");
  RouterConfig no_out{&in, nullptr, d.path(), false};
  EXPECT_EQ(NewRouter(no_out).error().message(), "an outgoing batches channel must be provided");
  RouterConfig ok{&in, &out, d / "a/b", false};
  ASSERT_TRUE(NewRouter(ok).ok());
  EXPECT_EQ(ModeOf(d / "a/b"), 0750u);
  EXPECT_TRUE(NewRouter(ok).ok()) << "existing directory";
  WriteFile(d / "file", "");
  RouterConfig bad{&in, &out, d / "file/sub", false};
  auto r = NewRouter(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Impossible to create dir", 0), 0u);
  auto l = logs->With("Impossible to create dir");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["file_path"], d / "file/sub");
}

BatchPtr MakeBatch(int from, int count) {
  auto b = std::make_unique<Batch>();
  b->reason = kManualFlush;
  for (int i = from; i < from + count; ++i) b->Events.push_back(Numbered(i));
  return b;
}

// The router works on its own copy of its settings: a batch no sender
// takes goes to the directory it was made with, at once, whatever the
// caller's struct says afterwards.
TEST(RouterSettings, LaterChangesToTheCallersStructDoNotReachIt) {
  TempDir d, elsewhere;
  BatchQueue in(0), out(0);
  RouterConfig cfg{&in, &out, d.path(), false};
  auto router = NewRouter(cfg).value();
  cfg.FilePath = elsewhere.path();
  cfg.Blocking = true;
  std::thread t([&] { router->Consume(); });
  BatchPtr b = MakeBatch(0, 2);
  ASSERT_EQ(in.Send(b), runtime::ChanStatus::kOk);
  in.Close();
  t.join();
  EXPECT_EQ(ReadyNames(d.path()).size(), 1u);
  EXPECT_TRUE(Names(elsewhere.path()).empty());
}

TEST(RouterRouting, NonBlockingHandsToAWaitingSenderElseSpools) {
  TempDir d;
  BatchQueue in(0), out(0);
  RouterConfig cfg{&in, &out, d.path(), false};
  auto router = NewRouter(cfg).value();
  std::thread t([&] { router->Consume(); });
  // Nobody waits on the outgoing queue: the batch goes to disk at once.
  BatchPtr b = MakeBatch(0, 3);
  ASSERT_EQ(in.Send(b), runtime::ChanStatus::kOk);
  // Wait for the completed file (the save writes a ".tmp" file first).
  for (int i = 0; i < 2000 && ReadyNames(d.path()).empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  auto names = ReadyNames(d.path());
  ASSERT_EQ(names.size(), 1u);
  auto saved = DecodeSpoolFile(ReadFile(d / names[0]));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 3u);
  EXPECT_EQ(NumberOf((*saved)[2]), 2);
  // A sender waiting: handed over, no new file.
  BatchPtr got;
  std::thread sender([&] { ASSERT_EQ(out.Recv(got), runtime::ChanStatus::kOk); });
  for (int i = 0; i < 2000 && out.WaitingReceiversForTest() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(out.WaitingReceiversForTest(), 1u) << "the sender never waited";
  BatchPtr b2 = MakeBatch(10, 2);
  ASSERT_EQ(in.Send(b2), runtime::ChanStatus::kOk);
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(NumberOf(got->Events[0]), 10);
  EXPECT_EQ(Names(d.path()).size(), 1u);
  in.Close();
  t.join();
  EXPECT_TRUE(out.closed());
}

TEST(RouterRouting, BlockingWaitsForASender) {
  auto logs = testsupport::LogCapture::Install();
  TempDir d;
  BatchQueue in(0), out(0);
  RouterConfig cfg{&in, &out, d.path(), true};
  auto router = NewRouter(cfg).value();
  std::thread t([&] { router->Consume(); });
  BatchPtr b = MakeBatch(0, 2);
  ASSERT_EQ(in.Send(b), runtime::ChanStatus::kOk);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(Names(d.path()).empty());
  BatchPtr second = MakeBatch(2, 1);
  // The router is still holding the first batch, so it takes no other.
  EXPECT_EQ(in.TrySend(second), runtime::ChanStatus::kWouldBlock);
  BatchPtr got;
  ASSERT_EQ(out.Recv(got), runtime::ChanStatus::kOk);
  EXPECT_EQ(got->Events.size(), 2u);
  in.Close();
  t.join();
  EXPECT_TRUE(Names(d.path()).empty());
  EXPECT_EQ(logs->Count("Exiting Router"), 1u);
}

// The numbers of every event spooled in `dir`, file by file.
std::vector<int> Spooled(const std::string& dir) {
  std::vector<int> out;
  for (auto& n : ReadyNames(dir)) {
    auto evs = DecodeSpoolFile(ReadFile(dir + "/" + n));
    if (!evs.ok()) continue;
    for (auto& e : *evs) out.push_back(NumberOf(e));
  }
  return out;
}

// Waits (bounded) for a thread that should end soon; false when it did not.
bool Joined(std::thread& t, milliseconds bound) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher([&t, done] {
    t.join();
    *done = true;
  });
  auto until = Clock::now() + bound;
  while (!*done && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
  if (!*done) {
    watcher.detach();  // the test fails; the hung router is left behind
    return false;
  }
  watcher.join();
  return true;
}

// No sender ever comes (the intake is down): the batch the router holds
// when its input closes is spooled, and the router ends.
TEST(RouterRouting, BlockingSpoolsWhatNoSenderTakesOnceItsInputIsClosed) {
  auto logs = testsupport::LogCapture::Install();
  TempDir d;
  BatchQueue in(0), out(0);
  RouterConfig cfg{&in, &out, d.path(), true};
  auto router = NewRouter(cfg).value();
  std::thread t([&] { router->Consume(); });
  BatchPtr b = MakeBatch(0, 3);
  ASSERT_EQ(in.Send(b), runtime::ChanStatus::kOk);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(Names(d.path()).empty()) << "still waiting for a sender while the input is open";
  in.Close();
  ASSERT_TRUE(Joined(t, milliseconds(5000)));
  EXPECT_EQ(Spooled(d.path()), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(out.closed());
  EXPECT_EQ(logs->Count("Exiting Router"), 1u);
}

// The stop comes while the router waits for a sender and the buffer waits
// on the router, so the input cannot close: the stop context ends the wait.
// After it, a batch goes to a sender waiting right then, else to disk.
TEST(RouterRouting, BlockingStopEndsTheWaitAndOnlyTakesSendersWaitingAtOnce) {
  TempDir d;
  BatchQueue in(0), out(0);
  auto [stop, cancel] = runtime::WithCancel(runtime::Context::Background());
  RouterConfig cfg{&in, &out, d.path(), true, stop};
  auto router = NewRouter(cfg).value();
  std::thread t([&] { router->Consume(); });
  BatchPtr first = MakeBatch(0, 2);
  ASSERT_EQ(in.Send(first), runtime::ChanStatus::kOk);
  std::thread buffer([&] {
    BatchPtr second = MakeBatch(10, 2);
    EXPECT_EQ(in.Send(second), runtime::ChanStatus::kOk);  // waits on the router
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(Names(d.path()).empty());
  cancel();
  buffer.join();
  for (int i = 0; i < 2000 && Spooled(d.path()).size() < 4; ++i) std::this_thread::sleep_for(milliseconds(5));
  auto spooled = Spooled(d.path());
  std::sort(spooled.begin(), spooled.end());
  EXPECT_EQ(spooled, (std::vector<int>{0, 1, 10, 11}));
  // A sender waiting at that moment still gets a batch: batches are routed
  // until one reaches it (those routed before it waited go to disk).
  BatchPtr got;
  std::atomic<bool> received{false};
  std::thread sender([&] {
    EXPECT_EQ(out.Recv(got), runtime::ChanStatus::kOk);
    received = true;
  });
  int routed = 0;
  for (; routed < 2000 && !received; ++routed) {
    BatchPtr next = MakeBatch(20, 1);
    ASSERT_EQ(in.Send(next), runtime::ChanStatus::kOk);
  }
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(NumberOf(got->Events[0]), 20);
  in.Close();
  ASSERT_TRUE(Joined(t, milliseconds(5000)));
  // Every batch is somewhere: handed over once, the rest on disk.
  EXPECT_EQ(Spooled(d.path()).size(), 4u + static_cast<size_t>(routed - 1));
}

}  // namespace
}  // namespace buffer
