// The name caches under concurrent callers: a slow lookup of one key must
// not hold up lookups of other keys, and concurrent callers of one key
// share a single lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "libaudit/aucoalesce/cache.h"

namespace aucoalesce {
namespace {

using namespace std::chrono_literals;

TEST(StringCacheConcurrency, SlowKeyDoesNotBlockOtherKeys) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch slow_started(1);
  StringCache c(60s, [&](std::string_view k) -> std::string {
    if (k == "slow") {
      slow_started.count_down();
      released.wait();
      return "slow-name";
    }
    return std::string(k) + "-name";
  });
  auto slow = std::async(std::launch::async, [&] { return c.Lookup("slow"); });
  slow_started.wait();
  // While "slow" is being looked up, another key completes.
  auto fast = std::async(std::launch::async, [&] { return c.Lookup("fast"); });
  ASSERT_EQ(fast.wait_for(10s), std::future_status::ready) << "a slow lookup blocked another key";
  EXPECT_EQ(fast.get(), "fast-name");
  release.set_value();
  EXPECT_EQ(slow.get(), "slow-name");
}

TEST(StringCacheConcurrency, OneLookupPerKeyForConcurrentCallers) {
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(1);
  StringCache c(60s, [&](std::string_view) -> std::string {
    if (calls.fetch_add(1) == 0) started.count_down();
    released.wait();
    return "name";
  });
  constexpr int kThreads = 8;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return c.Lookup("1000"); }));
  }
  started.wait();
  std::this_thread::sleep_for(50ms);  // let the others reach the cache (no timing is asserted)
  release.set_value();
  for (auto& r : results) EXPECT_EQ(r.get(), "name");
  EXPECT_EQ(calls.load(), 1);
}

TEST(StringCacheConcurrency, ManyThreadsManyKeys) {
  std::atomic<int> calls{0};
  StringCache c(60s, [&](std::string_view k) {
    calls.fetch_add(1);
    return std::string("n").append(k);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string k = std::to_string((i * 7 + t) % 50);
        EXPECT_EQ(c.Lookup(k), std::string("n").append(k));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 50);
}

}  // namespace
}  // namespace aucoalesce
