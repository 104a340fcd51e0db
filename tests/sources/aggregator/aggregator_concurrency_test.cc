// Many handler threads aggregate while the clean-up expires entries and a
// reader takes events from a hand-off queue: for every key, the events
// sent as first events plus the repeats counted in summaries add up to
// the events aggregated.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "kit/runtime/task.h"
#include "sources/aggregator/fixture.h"
#include "support/wait.h"

namespace {

TEST(AggregatorConcurrency, FirstEventsPlusRepeatsAccountForEveryEvent) {
  std::atomic<int64_t> clock{aggtest::Sec(0)};
  aggregator::Output out(0);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  aggregator::Options o;
  o.cache_clock = [&clock] { return clock.load(); };
  auto cfg = aggregator::DefaultCacheConfig(25);
  cfg.clean_window = std::chrono::milliseconds(1);
  o.cache = cfg;
  auto agg = aggregator::New(ctx, std::make_shared<aggtest::ByAction>(), out, 25, o);

  std::map<std::string, int64_t> counted;
  std::thread reader([&] {
    while (auto raw = out.Recv()) {
      auto j = nlohmann::json::parse(raw->bytes());
      int64_t n = 1;
      if (j.contains("queltaio") && j["queltaio"].contains("repeat")) n = j["queltaio"]["repeat"]["count"];
      counted[j["event"]["action"]] += n;
    }
  });
  runtime::TaskGroup monitor;
  monitor.Go([&] { agg->Monitor(); });

  constexpr int kThreads = 8, kEvents = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string key(1, 'k');
      key += std::to_string(t);
      for (int i = 0; i < kEvents; ++i) {
        // One key per thread; every 50 events the clock passes the window.
        if (t == 0 && i % 50 == 0) clock.fetch_add(1000);
        EXPECT_FALSE(agg->Aggregate(aggtest::Make(key, aggtest::At(0))));
      }
    });
  }
  for (auto& th : threads) th.join();
  cancel();
  monitor.Wait();
  out.Close();
  reader.join();
  ASSERT_EQ(counted.size(), size_t{kThreads});
  for (auto& [k, n] : counted) EXPECT_EQ(n, kEvents) << k;
}

TEST(AggregatorConcurrency, OneKeyFromManyThreadsIsSentOnceThenSummarised) {
  aggregator::Output out(0);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto agg = aggregator::New(ctx, std::make_shared<aggtest::ByAction>(), out, 25);
  int firsts = 0;
  int64_t repeats = 0;
  std::thread reader([&] {
    while (auto raw = out.Recv()) {
      auto j = nlohmann::json::parse(raw->bytes());
      if (j.contains("queltaio") && j["queltaio"].contains("repeat")) {
        repeats += j["queltaio"]["repeat"]["count"].get<int64_t>();
      } else {
        ++firsts;
      }
    }
  });
  runtime::TaskGroup monitor;
  monitor.Go([&] { agg->Monitor(); });
  constexpr int kThreads = 8, kEvents = 50;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kEvents; ++i) EXPECT_FALSE(agg->Aggregate(aggtest::Make("same", aggtest::At(0))));
    });
  }
  for (auto& th : threads) th.join();
  cancel();
  monitor.Wait();
  out.Close();
  reader.join();
  EXPECT_EQ(firsts, 1) << "events of one key arriving together must not all be sent as firsts";
  EXPECT_EQ(repeats, kThreads * kEvents - 1);
}

// The flush at stop and the clean-up's last round can meet the same expired
// entry: it is summarised once, by whichever takes it out of the cache. The
// repeat carries no time, so the summary asks the wall clock for its end:
// that hook holds the flush after it met the entry while the round runs.
TEST(AggregatorConcurrency, FlushAndCleanUpSummariseAnEntryOnce) {
  std::atomic<int64_t> clock{aggtest::Sec(0)};
  std::atomic<int> now_calls{0};
  std::atomic<bool> release{false};
  aggregator::Output out(10);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  aggregator::Options o;
  o.cache_clock = [&clock] { return clock.load(); };
  o.now = [&] {
    if (now_calls.fetch_add(1) == 0) {
      EXPECT_TRUE(testsupport::WaitFor([&] { return release.load(); }));
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds(aggtest::Sec(20)));
  };
  auto cfg = aggregator::DefaultCacheConfig(25);
  cfg.clean_window = std::chrono::milliseconds(0);  // the test runs the round itself
  o.cache = cfg;
  auto agg = aggregator::New(ctx, std::make_shared<aggtest::ByAction>(), out, 25, o);

  ASSERT_FALSE(agg->Aggregate(aggtest::Make("A", aggtest::At(0))));
  ASSERT_FALSE(agg->Aggregate(aggtest::Make("A", "")));
  clock = aggtest::Sec(15);  // A has expired; no round has run yet
  runtime::TaskGroup monitor;
  monitor.Go([&] { agg->Monitor(); });
  cancel();
  EXPECT_TRUE(testsupport::WaitFor([&] { return now_calls.load() == 1; })) << "the flush never summarised A";
  agg->CacheForTest()->CleanUp();
  release = true;
  monitor.Wait();

  int firsts = 0, summaries = 0;
  int64_t repeats = 0;
  for (auto& j : aggtest::Drain(out)) {
    if (j.contains("queltaio")) {
      ++summaries;
      repeats += j["queltaio"]["repeat"]["count"].get<int64_t>();
      EXPECT_EQ(j["event"]["end"], aggtest::At(20));
    } else {
      ++firsts;
    }
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(repeats, 1);
}

}  // namespace
