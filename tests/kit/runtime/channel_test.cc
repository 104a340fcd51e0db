#include "kit/runtime/channel.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BufferedKeepsFifoAndCapacity) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) {
    int v = i;
    ASSERT_EQ(ch.TrySend(v), ChanStatus::kOk);
  }
  int extra = 99;
  EXPECT_EQ(ch.TrySend(extra), ChanStatus::kWouldBlock);
  EXPECT_EQ(extra, 99);  // the caller keeps what was not sent
  int v = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ch.Recv(v), ChanStatus::kOk);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::kWouldBlock);
}

TEST(ChannelTest, HandOffSendWaitsForReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    int v = 7;
    EXPECT_EQ(ch.Send(v), ChanStatus::kOk);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());  // no receiver yet: the send is still pending
  int got = 0;
  EXPECT_EQ(ch.Recv(got), ChanStatus::kOk);
  EXPECT_EQ(got, 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, HandOffTrySendNeedsWaitingReceiver) {
  Channel<std::string> ch(0);
  std::string item = "batch";
  EXPECT_EQ(ch.TrySend(item), ChanStatus::kWouldBlock);
  EXPECT_EQ(item, "batch");
  std::string got;
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(got), ChanStatus::kOk); });
  // Wait until the receiver is parked, then hand over without blocking.
  ChanStatus st = ChanStatus::kWouldBlock;
  for (int i = 0; i < 2000 && st == ChanStatus::kWouldBlock; ++i) {
    st = ch.TrySend(item);
    if (st == ChanStatus::kWouldBlock) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(st, ChanStatus::kOk);
  receiver.join();
  EXPECT_EQ(got, "batch");
}

TEST(ChannelTest, WaitingReceiversCountsOnlyBlockedReceivers) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.WaitingReceiversForTest(), 0u);
  int got = 0;
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(got), ChanStatus::kOk); });
  for (int i = 0; i < 2000 && ch.WaitingReceiversForTest() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ch.WaitingReceiversForTest(), 1u);
  int item = 7;
  EXPECT_EQ(ch.TrySend(item), ChanStatus::kOk) << "a counted receiver takes a hand-off at once";
  receiver.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ch.WaitingReceiversForTest(), 0u);
}

TEST(ChannelTest, CloseFailsSendersAndDrainsReceivers) {
  Channel<int> ch(2);
  int a = 1, b = 2;
  ch.Send(a);
  ch.Send(b);
  std::thread blocked([&] {
    int c = 3;
    EXPECT_EQ(ch.Send(c), ChanStatus::kClosed);
    EXPECT_EQ(c, 3);
  });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  ch.Close();  // idempotent
  blocked.join();
  int v = 0;
  EXPECT_EQ(ch.Recv(v), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.Recv(v), ChanStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.Recv(v), ChanStatus::kClosed);
  int late = 4;
  EXPECT_EQ(ch.Send(late), ChanStatus::kClosed);
  EXPECT_EQ(ch.TrySend(late), ChanStatus::kClosed);
}

TEST(ChannelTest, CloseWakesBlockedReceiver) {
  Channel<int> ch(0);
  std::thread t([&] {
    int v;
    EXPECT_EQ(ch.Recv(v), ChanStatus::kClosed);
  });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  t.join();
}

struct GiveUpCase {
  const char* name;
  bool cancel;  // cancel the context instead of a deadline
  ChanStatus want;
};

class ChannelGiveUpTest : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(ChannelGiveUpTest, SendAndRecvGiveUp) {
  const auto& c = GetParam();
  for (bool is_send : {true, false}) {
    Channel<int> ch(0);
    auto [ctx, cancel] = WithCancel(Context());
    std::optional<TimePoint> deadline;
    if (c.cancel) {
      std::thread([cc = cancel] {
        std::this_thread::sleep_for(20ms);
        cc();
      }).detach();
    } else {
      deadline = SteadyClock::now() + 20ms;
    }
    int v = 5;
    ChanStatus st = is_send ? ch.Send(v, ctx, deadline) : ch.Recv(v, ctx, deadline);
    EXPECT_EQ(st, c.want) << (is_send ? "send" : "recv");
    EXPECT_EQ(v, 5);
    // Nothing was left behind: a later receiver must not see the item.
    int w = 0;
    EXPECT_EQ(ch.TryRecv(w), ChanStatus::kWouldBlock);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelGiveUpTest,
                         ::testing::Values(GiveUpCase{"cancel", true, ChanStatus::kCanceled},
                                           GiveUpCase{"deadline", false, ChanStatus::kTimeout}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelTest, AlreadyCanceledContextStillTakesReadyItem) {
  Channel<int> ch(1);
  int v = 8;
  ch.Send(v);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  int got = 0;
  EXPECT_EQ(ch.Recv(got, ctx), ChanStatus::kOk);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(ch.Recv(got, ctx), ChanStatus::kCanceled);
}

// Many producers and consumers with receivers that give up on short
// deadlines: every item is received exactly once, none is lost.
TEST(ChannelTest, NoLossOrDuplicationUnderRaces) {
  for (size_t cap : {0u, 1u, 16u}) {
    Channel<int> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 4;
    std::vector<std::thread> producers, consumers;
    std::mutex mu;
    std::multiset<int> seen;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          ASSERT_EQ(ch.Send(v), ChanStatus::kOk);
        }
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        for (;;) {
          int v;
          ChanStatus st = ch.Recv(v, Context(), SteadyClock::now() + 50us);
          if (st == ChanStatus::kTimeout) continue;
          if (st == ChanStatus::kClosed) return;
          std::lock_guard<std::mutex> lk(mu);
          seen.insert(v);
        }
      });
    }
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer)) << "capacity " << cap;
    std::set<int> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "capacity " << cap;
  }
}

TEST(ChannelTest, MoveOnlyItems) {
  Channel<std::unique_ptr<int>> ch(1);
  auto p = std::make_unique<int>(3);
  ASSERT_EQ(ch.Send(p), ChanStatus::kOk);
  EXPECT_EQ(p, nullptr);
  auto got = ch.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 3);
}

// A producer that must not block parks with a callback and is called back
// once a send may succeed: a receiver waits (hand-off), room frees up
// (buffered), or the channel closes.
TEST(ChannelNotify, ParkedProducerIsCalledBackWhenASendMaySucceed) {
  enum class Unblock { kReceiverWaits, kRoomFreesUp, kClose };
  struct Case {
    const char* name;
    size_t capacity;
    Unblock how;
    ChanStatus then;
  } cases[] = {
      {"a receiver waits", 0, Unblock::kReceiverWaits, ChanStatus::kOk},
      {"room frees up", 1, Unblock::kRoomFreesUp, ChanStatus::kOk},
      {"the channel closes", 0, Unblock::kClose, ChanStatus::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(c.capacity);
    if (c.capacity > 0) {
      int filler = 1;
      ASSERT_EQ(ch.TrySend(filler), ChanStatus::kOk);
    }
    std::atomic<int> calls{0};
    int item = 42;
    ASSERT_EQ(ch.TrySendOrNotify(item, [&] { ++calls; }), ChanStatus::kWouldBlock);
    EXPECT_EQ(item, 42);
    EXPECT_EQ(calls.load(), 0);
    std::atomic<int> received{-1};
    std::thread receiver;
    switch (c.how) {
      case Unblock::kReceiverWaits:
        receiver = std::thread([&] {
          int v;
          if (ch.Recv(v, Context(), SteadyClock::now() + 10s) == ChanStatus::kOk) received = v;
        });
        break;
      case Unblock::kRoomFreesUp: {
        int v;
        ASSERT_EQ(ch.TryRecv(v), ChanStatus::kOk);
        break;
      }
      case Unblock::kClose:
        ch.Close();
        break;
    }
    for (int i = 0; i < 10000 && calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(ch.TrySendOrNotify(item, [&] { ++calls; }), c.then);
    if (receiver.joinable()) {
      receiver.join();
      EXPECT_EQ(received.load(), 42);
    }
  }
}

TEST(ChannelBatch, TakesWhatIsReadyUpToMaxAndStrandsNothingOnGivingUp) {
  struct Case {
    size_t cap;
    int sent;
    size_t want, max;
    ChanStatus status;
    size_t got;
  } cases[] = {
      {10, 7, 4, 6, ChanStatus::kOk, 6},       // more than wanted is ready: up to max
      {10, 3, 4, 6, ChanStatus::kTimeout, 3},  // fewer: the deadline passes, the three are taken
      {10, 0, 4, 6, ChanStatus::kTimeout, 0},
      {3, 3, 5, 5, ChanStatus::kTimeout, 3},  // want above the capacity: a full buffer is taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Channel<int> ch(c.cap);
    for (int i = 0; i < c.sent; ++i) ASSERT_EQ(ch.TrySend(i), ChanStatus::kOk);
    std::vector<int> out{-1};
    EXPECT_EQ(ch.RecvBatch(out, c.want, c.max, Context(), SteadyClock::now() + 20ms), c.status);
    ASSERT_EQ(out.size(), c.got + 1);  // appended after what was there
    for (size_t i = 0; i < c.got; ++i) EXPECT_EQ(out[i + 1], static_cast<int>(i));
    EXPECT_EQ(ch.size(), c.sent - c.got);
  }
}

TEST(ChannelBatch, WakesOnceTheBatchIsCompleteOrTheChannelCloses) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    Channel<int> ch(100);
    std::atomic<bool> returned{false};
    std::vector<int> out;
    ChanStatus st = ChanStatus::kWouldBlock;
    std::thread receiver([&] {
      st = ch.RecvBatch(out, 5, 100);
      returned = true;
    });
    for (int i = 0; i < 4; ++i) ASSERT_EQ(ch.Send(i), ChanStatus::kOk);
    // Four of five: the receiver must still be waiting.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    if (close) {
      ch.Close();
    } else {
      ASSERT_EQ(ch.Send(4), ChanStatus::kOk);
    }
    receiver.join();
    EXPECT_EQ(st, close ? ChanStatus::kClosed : ChanStatus::kOk);
    EXPECT_EQ(out, close ? (std::vector<int>{0, 1, 2, 3}) : (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

TEST(ChannelBatch, HandOffSendersAndCancellationReachABatchReceiver) {
  Channel<int> ch(0);
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) senders.emplace_back([&ch, i] { EXPECT_EQ(ch.Send(int(i)), ChanStatus::kOk); });
  std::vector<int> out;
  EXPECT_EQ(ch.RecvBatch(out, 3, 3, Context(), SteadyClock::now() + 10s), ChanStatus::kOk);
  for (auto& t : senders) t.join();
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  out.clear();
  EXPECT_EQ(ch.RecvBatch(out, 3, 3, ctx), ChanStatus::kCanceled);
  canceller.join();
  EXPECT_TRUE(out.empty());
}

TEST(ChannelBatch, ConcurrentSendersLoseNothingAndKeepTheirOrder) {
  Channel<std::pair<int, int>> ch(100);
  constexpr int kSenders = 4, kEach = 20000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&ch, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(ch.Send(std::make_pair(t, i)), ChanStatus::kOk);
    });
  }
  std::thread closer([&] {
    for (auto& s : senders) s.join();
    ch.Close();
  });
  std::vector<int> next(kSenders, 0);
  std::vector<std::pair<int, int>> batch;
  size_t total = 0;
  for (;;) {
    batch.clear();
    auto st = ch.RecvBatch(batch, 250, 250, Context(), SteadyClock::now() + 10ms);
    for (auto [t, i] : batch) {
      ASSERT_EQ(i, next[t]) << "sender " << t;
      ++next[t];
    }
    total += batch.size();
    if (st == ChanStatus::kClosed) break;
  }
  closer.join();
  EXPECT_EQ(total, static_cast<size_t>(kSenders * kEach));
}

}  // namespace
}  // namespace runtime
