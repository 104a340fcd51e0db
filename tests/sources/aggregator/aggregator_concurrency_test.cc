// Many handler threads aggregate while the clean-up expires entries and a
// reader takes events from a hand-off queue: for every key, the events
// sent as first events plus the repeats counted in summaries add up to
// the events aggregated.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "kit/runtime/task.h"
#include "sources/aggregator/fixture.h"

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

}  // namespace
