#include "sources/aggregator/aggregator.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/runtime/task.h"
#include "sources/aggregator/fixture.h"
#include "support/log_capture.h"

namespace {

using aggtest::At;
using aggtest::Drain;
using aggtest::Make;
using aggtest::Sec;
using nlohmann::json;

struct Agg {
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(Sec(0));
  aggregator::Output out{1000};
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::unique_ptr<aggregator::Aggregator> agg;

  explicit Agg(std::optional<aggregator::CacheConfig> cache = std::nullopt,
               std::chrono::nanoseconds stats = std::chrono::hours(1)) {
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Context::Background());
    aggregator::Options o;
    auto c = clock;
    o.cache_clock = [c] { return c->load(); };
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(Sec(59, 59))); };
    o.cache = cache;
    o.stats_period = stats;
    agg = aggregator::New(ctx, std::make_shared<aggtest::ByAction>(), out, 25, o);
  }
  ~Agg() { cancel(); }

  void Send(const std::string& action, int minute, int second = 0) {
    *clock = Sec(minute, second);
    ASSERT_FALSE(agg->Aggregate(Make(action, At(minute, second))));
  }
  void CleanUpAt(int minute, int second = 0) {
    *clock = Sec(minute, second);
    agg->CacheForTest()->CleanUp();
  }
};

bool HasPath(const json& j, const std::string& a, const std::string& b) {
  return j.contains(a) && j[a].is_object() && j[a].contains(b);
}

TEST(Aggregator, ExampleTimeline) {
  Agg a;
  a.Send("A", 0);
  auto first = Drain(a.out);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["@timestamp"], At(0));
  EXPECT_FALSE(HasPath(first[0], "event", "start")) << "the sent first event is not edited";

  a.Send("A", 1);
  a.Send("A", 5);
  EXPECT_TRUE(Drain(a.out).empty()) << "repeats are only counted";

  a.CleanUpAt(14, 59);  // 899 s after the first event
  EXPECT_TRUE(Drain(a.out).empty());
  a.CleanUpAt(15, 0);
  auto summary = Drain(a.out);
  ASSERT_EQ(summary.size(), 1u);
  const json& s = summary[0];
  EXPECT_EQ(s["event"]["start"], At(0));
  EXPECT_EQ(s["event"]["end"], At(5));
  EXPECT_EQ(s["@timestamp"], At(5));
  EXPECT_EQ(s["queltaio"]["repeat"]["count"], 2);
  EXPECT_EQ(s["event"]["action"], "A");
  // Apart from the summary fields it is the first event.
  json stripped = s;
  stripped["event"].erase("start");
  stripped["event"].erase("end");
  stripped["queltaio"].erase("repeat");
  if (stripped["queltaio"].empty()) stripped.erase("queltaio");
  stripped["@timestamp"] = At(0);
  EXPECT_EQ(stripped, first[0]);

  a.Send("A", 16);
  auto again = Drain(a.out);
  ASSERT_EQ(again.size(), 1u) << "a new series starts";
  EXPECT_EQ(again[0]["@timestamp"], At(16));
}

TEST(Aggregator, KeySeenOnceGivesNoSummaryOnExpiryOrAtStop) {
  {
    Agg a;
    a.Send("once", 0);
    EXPECT_EQ(Drain(a.out).size(), 1u);
    a.CleanUpAt(20);
    EXPECT_TRUE(Drain(a.out).empty());
  }
  {
    Agg a;
    a.Send("once", 0);
    EXPECT_EQ(Drain(a.out).size(), 1u);
    runtime::TaskGroup g;
    g.Go([&] { a.agg->Monitor(); });
    a.cancel();
    g.Wait();
    EXPECT_TRUE(Drain(a.out).empty());
  }
}

TEST(Aggregator, EventsThatCannotBeFoldedPassUnchangedEveryTime) {
  Agg a;
  for (int m = 0; m < 3; ++m) a.Send("single", m);
  auto got = Drain(a.out);
  ASSERT_EQ(got.size(), 3u);
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(got[m]["@timestamp"], At(m));
    EXPECT_FALSE(HasPath(got[m], "event", "start"));
  }
  EXPECT_EQ(a.agg->CachedItems(), 0u);
}

TEST(Aggregator, StopFlushesPendingSummariesBeforeMonitorReturns) {
  Agg a;
  a.Send("A", 0);
  a.Send("B", 0, 10);
  a.Send("C", 0, 20);
  a.Send("A", 2);
  a.Send("C", 3);
  a.Send("A", 4);
  ASSERT_EQ(Drain(a.out).size(), 3u);

  runtime::TaskGroup g;
  g.Go([&] { a.agg->Monitor(); });
  a.cancel();
  g.Wait();  // returns only after the flush
  auto summaries = Drain(a.out);
  ASSERT_EQ(summaries.size(), 2u);
  std::map<std::string, json> by_key;
  for (auto& s : summaries) by_key[s["event"]["action"]] = s;
  ASSERT_TRUE(by_key.count("A") && by_key.count("C"));
  EXPECT_EQ(by_key["A"]["queltaio"]["repeat"]["count"], 2);
  EXPECT_EQ(by_key["A"]["event"]["end"], At(4));
  EXPECT_EQ(by_key["A"]["@timestamp"], At(4));
  EXPECT_EQ(by_key["A"]["event"]["start"], At(0));
  EXPECT_EQ(by_key["C"]["queltaio"]["repeat"]["count"], 1);
  EXPECT_EQ(by_key["C"]["event"]["end"], At(3));
  EXPECT_EQ(a.agg->CachedItems(), 0u) << "the flush takes the entries out: nothing can summarise them again";

  // Later events start new series, whose first events are sent, but no
  // summary follows the flush.
  a.Send("A", 5);
  a.Send("D", 5);
  a.Send("D", 6);
  auto later = Drain(a.out);
  ASSERT_EQ(later.size(), 2u) << "the first events of A and D";
  for (auto& j : later) EXPECT_FALSE(j.contains("queltaio"));
  a.CleanUpAt(30);
  EXPECT_TRUE(Drain(a.out).empty());
}

TEST(Aggregator, RepeatsHandledOutOfOrderEndAtTheLatestTime) {
  Agg a;
  a.Send("A", 5);
  a.Send("A", 9);
  a.Send("A", 7);  // handled last, happened before the previous one
  // The first event handled is the latest one: the end is its time.
  a.Send("B", 8);
  a.Send("B", 6);
  a.Send("B", 7);
  ASSERT_EQ(Drain(a.out).size(), 2u);
  runtime::TaskGroup g;
  g.Go([&] { a.agg->Monitor(); });
  a.cancel();
  g.Wait();
  std::map<std::string, json> by_key;
  for (auto& s : Drain(a.out)) by_key[s["event"]["action"]] = s;
  ASSERT_EQ(by_key.size(), 2u);
  EXPECT_EQ(by_key["A"]["queltaio"]["repeat"]["count"], 2);
  EXPECT_EQ(by_key["A"]["event"]["start"], At(5));
  EXPECT_EQ(by_key["A"]["event"]["end"], At(9));
  EXPECT_EQ(by_key["B"]["queltaio"]["repeat"]["count"], 2);
  EXPECT_EQ(by_key["B"]["event"]["start"], At(8));
  EXPECT_EQ(by_key["B"]["event"]["end"], At(8));
  EXPECT_EQ(by_key["B"]["@timestamp"], At(8));
}

TEST(Aggregator, LaterTimestamp) {
  struct {
    const char* a;
    const char* b;
    bool later;
  } cases[] = {
      {"2024-05-02T10:00:01Z", "2024-05-02T10:00:00Z", true},
      {"2024-05-02T10:00:00Z", "2024-05-02T10:00:01Z", false},
      {"2024-05-02T10:00:00.6Z", "2024-05-02T10:00:00.627Z", false},  // .600 < .627
      {"2024-05-02T10:00:00.627Z", "2024-05-02T10:00:00.6Z", true},
      {"2024-05-02T10:00:00Z", "2024-05-02T10:00:00.5Z", false},  // no fraction is .0
      {"2024-05-02T10:00:00.5Z", "2024-05-02T10:00:00Z", true},
      {"2024-05-02T10:00:00.000000001Z", "2024-05-02T10:00:00Z", true},
      {"2024-05-02T10:00:00.25Z", "2024-05-02T10:00:00.25Z", false},
      {"2024-05-03T00:00:00Z", "2024-05-02T23:59:59.999Z", true},
  };
  for (auto& c : cases) EXPECT_EQ(aggregator::LaterTimestamp(c.a, c.b), c.later) << c.a << " vs " << c.b;
}

TEST(Aggregator, FullShardSendsEarlySummaries) {
  // Measure one stored entry, then allow two per shard (one shard).
  size_t entry = 0;
  {
    Agg probe;
    probe.Send("A", 0);
    probe.agg->CacheForTest()->Iterate([&](const std::string& k, const aggregator::Stored& v, uint32_t) {
      entry = utils::CacheEntrySize(k.size(), v.text.size());
    });
  }
  ASSERT_GT(entry, 0u);
  auto cfg = aggregator::DefaultCacheConfig(25);
  cfg.shards = 1;
  cfg.hard_max_cache_size_bytes = 2 * entry + entry / 2;
  Agg a(cfg);
  a.Send("A", 0);
  a.Send("A", 0, 30);
  a.Send("B", 1);
  EXPECT_EQ(Drain(a.out).size(), 2u);
  a.Send("C", 2);  // no room: A, the oldest, leaves now
  auto got = Drain(a.out);
  ASSERT_EQ(got.size(), 2u);
  // The new event is stored before it is sent, so the summary it pushes
  // out may come first.
  if (got[0]["event"]["action"] == "A") std::swap(got[0], got[1]);
  EXPECT_EQ(got[0]["event"]["action"], "C");
  EXPECT_FALSE(got[0].contains("queltaio"));
  EXPECT_EQ(got[1]["event"]["action"], "A");
  EXPECT_EQ(got[1]["queltaio"]["repeat"]["count"], 1);
  EXPECT_EQ(got[1]["event"]["end"], At(0, 30));
  a.Send("D", 3);  // B leaves without repeats: nothing but D
  got = Drain(a.out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event"]["action"], "D");
}

TEST(Aggregator, WithoutCacheEverythingPassesThrough) {
  auto logs = testsupport::LogCapture::Install();
  auto bad = aggregator::DefaultCacheConfig(25);
  bad.shards = 3;
  Agg a(bad);
  EXPECT_EQ(logs->Count("impossible to instantiate the aggregator"), 1u);
  EXPECT_FALSE(a.agg->HasCacheForTest());
  a.Send("A", 0);
  a.Send("A", 1);
  EXPECT_EQ(Drain(a.out).size(), 2u);
  runtime::TaskGroup g;
  g.Go([&] { a.agg->Monitor(); });
  a.cancel();
  g.Wait();
}

TEST(Aggregator, StatisticsLine) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kInfo);
  Agg a(std::nullopt, std::chrono::milliseconds(5));
  a.Send("A", 0);
  a.Send("B", 0);
  runtime::TaskGroup g;
  g.Go([&] { a.agg->Monitor(); });
  for (int i = 0; i < 5000 && logs->Count("Aggregation statistics") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  a.cancel();
  g.Wait();
  auto lines = logs->WithMessage("Aggregation statistics");
  ASSERT_FALSE(lines.empty());
  auto j = json::parse(lines[0]);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["CachedItems"], 2);
  EXPECT_EQ(j["CacheSize"], a.agg->CacheSize());
  EXPECT_EQ(a.agg->CacheSize(), 2000u * 1600u / 32u * 32u) << "32 shards sized from the hints";
}

TEST(Aggregator, ClosedOutputQueueIsReported) {
  Agg a;
  a.out.Close();
  EXPECT_TRUE(a.agg->Aggregate(Make("single", At(0))));
  EXPECT_TRUE(a.agg->Aggregate(Make("A", At(0))));
}

TEST(Aggregator, HandOffQueueWaitsForTheReader) {
  aggregator::Output handoff(0);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto agg = aggregator::New(ctx, std::make_shared<aggtest::ByAction>(), handoff, 25);
  std::vector<std::string> seen;
  std::thread reader([&] {
    for (int i = 0; i < 2; ++i) {
      auto r = handoff.Recv();
      if (r) seen.push_back(r->bytes());
    }
  });
  EXPECT_FALSE(agg->Aggregate(Make("A", At(0))));
  EXPECT_FALSE(agg->Aggregate(Make("A", At(1))));
  EXPECT_FALSE(agg->Aggregate(Make("single", At(2))));
  reader.join();
  EXPECT_EQ(seen.size(), 2u);
  cancel();
}

}  // namespace
