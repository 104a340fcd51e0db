#include "kit/runtime/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Holds every worker inside its handler until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  int most_inside = 0;
  std::set<std::thread::id> threads;

  void Enter() {
    std::unique_lock<std::mutex> lk(mu);
    ++inside;
    most_inside = std::max(most_inside, inside);
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
    --inside;
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPoolTest, GrowsOnDemandUpToTheBoundThenWaits) {
  Gate gate;
  std::atomic<int> handled{0};
  WorkerPool<int> pool(3, [&](int&) {
    gate.Enter();
    ++handled;
  });
  for (int i = 0; i < 3; ++i) {
    int item = i;
    ASSERT_EQ(pool.Submit(item), ChanStatus::kOk);
    ASSERT_TRUE(gate.WaitInside(i + 1));
  }
  EXPECT_EQ(pool.Started(), 3u);
  // Every worker is busy and the bound is reached: the next item waits,
  // and a deadline gives up on it without a fourth worker.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  int late = 99;
  EXPECT_EQ(pool.Submit(late, ctx), ChanStatus::kCanceled);
  stopper.join();
  EXPECT_EQ(late, 99) << "an item not handed on stays with the caller";
  EXPECT_EQ(pool.Started(), 3u);
  gate.Open();
  pool.Close();
  EXPECT_EQ(handled.load(), 3);
  EXPECT_EQ(gate.most_inside, 3);
}

TEST(WorkerPoolTest, ABurstIsHandledOnceEachByAtMostTheBound) {
  constexpr int kItems = 2000;
  std::mutex mu;
  std::multiset<int> seen;
  std::set<std::thread::id> threads;
  WorkerPool<std::vector<int>> pool(4, [&](std::vector<int>& v) {
    std::lock_guard<std::mutex> lk(mu);
    for (int x : v) seen.insert(x);
    threads.insert(std::this_thread::get_id());
  });
  for (int i = 0; i < kItems; ++i) {
    std::vector<int> item{i};
    ASSERT_EQ(pool.Submit(item), ChanStatus::kOk);
  }
  pool.Close();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
  EXPECT_LE(pool.Started(), 4u);
  EXPECT_LE(threads.size(), pool.Started());
}

TEST(WorkerPoolTest, CloseFinishesItemsInFlightAndRefusesNewOnes) {
  Gate gate;
  std::atomic<int> handled{0};
  WorkerPool<std::string> pool(2, [&](std::string& s) {
    EXPECT_EQ(s, "job");
    gate.Enter();
    ++handled;
  });
  std::string a = "job", b = "job";
  ASSERT_EQ(pool.Submit(a), ChanStatus::kOk);
  ASSERT_EQ(pool.Submit(b), ChanStatus::kOk);
  ASSERT_TRUE(gate.WaitInside(2));
  std::thread closer([&] { pool.Close(); });
  gate.Open();
  closer.join();
  EXPECT_EQ(handled.load(), 2);
  std::string c = "job";
  EXPECT_EQ(pool.Submit(c), ChanStatus::kClosed);
}

}  // namespace
}  // namespace runtime
