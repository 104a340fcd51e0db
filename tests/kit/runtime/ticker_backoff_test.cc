#include <gtest/gtest.h>

#include "kit/runtime/backoff.h"
#include "kit/runtime/ticker.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, HoldsAtMostOnePendingTick) {
  TimePoint t0{};
  Ticker t(10s, t0);
  EXPECT_FALSE(t.Fire(t0 + 9s));
  EXPECT_TRUE(t.Fire(t0 + 10s));
  EXPECT_EQ(t.Next(), t0 + 20s);
  // A slow reader wakes after several periods: one tick, the others dropped.
  EXPECT_TRUE(t.Fire(t0 + 55s));
  EXPECT_FALSE(t.Fire(t0 + 55s));
  EXPECT_EQ(t.Next(), t0 + 60s);
}

TEST(TickerTest, ResetRestartsPeriod) {
  TimePoint t0{};
  Ticker t(10s, t0);
  t.Reset(5s, t0 + 7s);
  EXPECT_FALSE(t.Fire(t0 + 10s));
  EXPECT_TRUE(t.Fire(t0 + 12s));
}

TEST(TickerTest, WaitEndsOnCancel) {
  Ticker t(1h);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(t.Wait(ctx));
  Ticker fast(1ms);
  EXPECT_TRUE(fast.Wait(Context()));
}

struct FakeClock {
  TimePoint now{};
};

TEST(BackOffTest, GrowsToMaximumAndStopsAfterElapsed) {
  FakeClock clock;
  ExponentialBackOff::Settings s;
  s.initial_interval = 500ms;
  s.multiplier = 1.5;
  s.randomization_factor = 0;  // exact intervals
  s.max_interval = 2s;
  s.max_elapsed_time = 10s;
  s.now = [&] { return clock.now; };
  s.random = [] { return 0.0; };
  ExponentialBackOff b(s);
  std::vector<Duration> got;
  for (;;) {
    Duration d = b.NextBackOff();
    if (d == ExponentialBackOff::kStop) break;
    got.push_back(d);
    clock.now += d;
    ASSERT_LT(got.size(), 100u);
  }
  std::vector<Duration> want = {500ms, 750ms, 1125ms, 1687500us, 2s, 2s};
  ASSERT_GE(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // Total never passes the maximum elapsed time.
  Duration total{};
  for (auto d : got) total += d;
  EXPECT_LE(total, 10s);
  b.Reset();
  EXPECT_EQ(b.NextBackOff(), 500ms);
}

TEST(BackOffTest, JitterStaysInRange) {
  ExponentialBackOff::Settings s;
  s.initial_interval = 1s;
  s.randomization_factor = 0.5;
  for (double r : {0.0, 0.5, 0.999999}) {
    s.random = [r] { return r; };
    ExponentialBackOff b(s);
    Duration d = b.NextBackOff();
    EXPECT_GE(d, 500ms);
    EXPECT_LE(d, 1500ms + 1ns);
  }
}

TEST(BackOffTest, ZeroMaxElapsedRetriesForever) {
  FakeClock clock;
  ExponentialBackOff::Settings s;
  s.max_elapsed_time = Duration::zero();
  s.now = [&] { return clock.now; };
  ExponentialBackOff b(s);
  clock.now += 1000h;
  EXPECT_NE(b.NextBackOff(), ExponentialBackOff::kStop);
}

TEST(BackOffTest, WaitBackOffEndsOnCancel) {
  ExponentialBackOff::Settings s;
  s.initial_interval = 1h;
  ExponentialBackOff b(s);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(WaitBackOff(ctx, b));
}

}  // namespace
}  // namespace runtime
