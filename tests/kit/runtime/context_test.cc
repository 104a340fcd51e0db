#include "kit/runtime/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.CanCancel());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().Is(Canceled()));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Err().Is(Canceled()));
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cc] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineFiresCallbackWithoutWaiter) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  std::atomic<bool> fired{false};
  ctx.OnCancel([&] { fired = true; });
  auto start = SteadyClock::now();
  while (!fired && SteadyClock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
}

TEST(ContextTest, ChildInheritsParentDeadlineError) {
  auto [parent, pc] = WithTimeout(Context(), 10ms);
  auto [child, cc] = WithCancel(parent);
  ASSERT_TRUE(child.Deadline().has_value());
  child.Wait();
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));
}

TEST(ContextTest, ShorterDeadlineWins) {
  auto [parent, pc] = WithTimeout(Context(), 10s);
  auto [child, cc] = WithTimeout(parent, 10ms);
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_FALSE(parent.Done());
  auto [late, lc] = WithTimeout(parent, 1h);
  EXPECT_LE(*late.Deadline(), *parent.Deadline());
}

TEST(ContextTest, WaitWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(ContextTest, CallbackRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context());
  int a = 0, b = 0;
  ctx.OnCancel([&] { ++a; });
  uint64_t id = ctx.OnCancel([&] { ++b; });
  EXPECT_TRUE(ctx.RemoveCallback(id));
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  EXPECT_EQ(ctx.OnCancel([&] { ++c; }), 0u);  // already ended: runs at once
  EXPECT_EQ(c, 1);
}

TEST(ContextTest, ManyChildrenDoNotLeakIntoParent) {
  auto [parent, pc] = WithCancel(Context());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = WithCancel(parent);
    cancel();
  }
  // Each ended child removed its hook from the parent: cancelling the parent
  // now runs only the one callback registered here.
  int n = 0;
  parent.OnCancel([&] { ++n; });
  pc();
  EXPECT_EQ(n, 1);
}

TEST(ContextTest, ConcurrentCancelAndWaiters) {
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, c = ctx] {
      auto [child, cc] = WithCancel(c);
      child.Wait();
      ++woke;
    });
  }
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([c = cancel] { c(); });
  for (auto& t : cancellers) t.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(ContextTest, SleepForReportsStop) {
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_TRUE(SleepFor(ctx, 1ms));
  cancel();
  EXPECT_FALSE(SleepFor(ctx, 10s));
}

}  // namespace
}  // namespace runtime
