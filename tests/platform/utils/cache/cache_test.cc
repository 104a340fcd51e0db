#include "platform/utils/cache/cache.h"

#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct Removed {
  std::string key;
  std::string value;
  uint32_t hits;
  utils::RemoveReason why;
};

// A cache on a clock the test moves, recording every removal callback.
struct Fixture {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000);
  std::shared_ptr<std::vector<Removed>> removed = std::make_shared<std::vector<Removed>>();
  std::unique_ptr<utils::Cache> cache;

  explicit Fixture(utils::CacheConfig cfg) {
    auto n = now;
    auto r = removed;
    cfg.clock = [n] { return n->load(); };
    cfg.on_remove = [r](const std::string& k, const std::string& v, uint32_t h, utils::RemoveReason why) {
      r->push_back({k, v, h, why});
    };
    auto c = utils::NewCache(runtime::Context::Background(), std::move(cfg));
    EXPECT_TRUE(c.ok()) << c.error().message();
    cache = std::move(*c);
  }
};

utils::CacheConfig Small(size_t shards = 1) {
  utils::CacheConfig cfg;
  cfg.shards = shards;
  cfg.life_window_s = 10;
  cfg.max_entries_in_window = 10;
  cfg.max_entry_size = 10;
  cfg.hit_counts = true;
  return cfg;
}

TEST(Cache, GetSetDeleteAndNotFound) {
  Fixture f(Small(4));
  auto miss = f.cache->Get("a");
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().Is(utils::ErrEntryNotFound()));

  ASSERT_FALSE(f.cache->Set("a", "one"));
  ASSERT_FALSE(f.cache->Set("b", std::string("t\0o", 3)));
  EXPECT_EQ(*f.cache->Get("a"), "one");
  EXPECT_EQ(*f.cache->Get("b"), std::string("t\0o", 3));  // bytes, not C strings
  EXPECT_EQ(f.cache->Len(), 2u);

  ASSERT_FALSE(f.cache->Set("a", "uno"));
  EXPECT_EQ(*f.cache->Get("a"), "uno");
  EXPECT_EQ(f.cache->Len(), 2u);

  EXPECT_FALSE(f.cache->Delete("a"));
  EXPECT_TRUE(f.cache->Delete("a").Is(utils::ErrEntryNotFound()));
  EXPECT_FALSE(f.cache->Get("a").ok());
  EXPECT_EQ(f.cache->Len(), 1u);
  EXPECT_TRUE(f.removed->empty()) << "deletion and replacement call nothing";
}

TEST(Cache, ExpiryCountsFromInsertionNotFromReads) {
  Fixture f(Small());
  ASSERT_FALSE(f.cache->Set("first", "1"));  // t=1000
  *f.now = 1005;
  ASSERT_FALSE(f.cache->Set("second", "2"));  // t=1005

  struct Step {
    int64_t at;
    std::vector<std::string> expired_so_far;
  };
  const std::vector<Step> steps = {
      {1009, {}},
      {1010, {"first"}},  // age 10 reaches the window
      {1014, {"first"}},
      {1015, {"first", "second"}},
  };
  for (const auto& s : steps) {
    *f.now = s.at;
    (void)f.cache->Get("first");  // reads never extend the life
    (void)f.cache->Get("second");
    f.cache->CleanUp();
    std::vector<std::string> got;
    for (auto& r : *f.removed) {
      EXPECT_EQ(r.why, utils::RemoveReason::kExpired);
      got.push_back(r.key);
    }
    EXPECT_EQ(got, s.expired_so_far) << "at " << s.at;
  }
  EXPECT_EQ(f.cache->Len(), 0u);
}

TEST(Cache, RemovalReportsValueAndHitCount) {
  Fixture f(Small());
  ASSERT_FALSE(f.cache->Set("k", "payload"));
  // Reads and hits count alike.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.cache->Get("k").ok());
  ASSERT_TRUE(f.cache->Hit("k"));
  (void)f.cache->Get("other");  // a miss counts for nobody
  EXPECT_FALSE(f.cache->Hit("other"));
  uint32_t seen = 99;
  f.cache->Iterate([&](const std::string& k, const std::string& v, uint32_t h) {
    EXPECT_EQ(k, "k");
    EXPECT_EQ(v, "payload");
    seen = h;
  });
  EXPECT_EQ(seen, 3u);
  *f.now += 10;
  f.cache->CleanUp();
  ASSERT_EQ(f.removed->size(), 1u);
  EXPECT_EQ((*f.removed)[0].value, "payload");
  EXPECT_EQ((*f.removed)[0].hits, 3u);
}

// RemoveAll empties the cache and hands each entry to its own function,
// once, with its hit count: the removal callback hears nothing then or
// later, and the entries' room is free again.
TEST(Cache, RemoveAllTakesEveryEntryOnceWithoutTheRemovalCallback) {
  auto cfg = Small();
  cfg.hard_max_cache_size_bytes = 2 * utils::CacheEntrySize(2, 1);  // room for two
  Fixture f(cfg);
  ASSERT_FALSE(f.cache->Set("k1", "a"));
  ASSERT_FALSE(f.cache->Set("k2", "b"));
  ASSERT_TRUE(f.cache->Hit("k2"));
  ASSERT_TRUE(f.cache->Hit("k2"));
  using Taken = std::tuple<std::string, std::string, uint32_t>;
  std::vector<Taken> taken;
  f.cache->RemoveAll([&](const std::string& k, const std::string& v, uint32_t h) {
    EXPECT_EQ(f.cache->Len(), 0u) << "the shard is emptied before its entries are handed on";
    taken.emplace_back(k, v, h);
  });
  EXPECT_EQ(taken, (std::vector<Taken>{{"k1", "a", 0}, {"k2", "b", 2}}));
  EXPECT_FALSE(f.cache->Hit("k1"));
  EXPECT_FALSE(f.cache->Hit("k2"));
  EXPECT_TRUE(f.cache->Delete("k2").Is(utils::ErrEntryNotFound()));
  *f.now += 10;
  f.cache->CleanUp();
  EXPECT_TRUE(f.removed->empty()) << "an entry taken by RemoveAll never reaches the removal callback";
  ASSERT_FALSE(f.cache->Set("k3", "c"));
  ASSERT_FALSE(f.cache->Set("k4", "d"));
  EXPECT_TRUE(f.removed->empty()) << "the taken entries still counted against the cap";
  EXPECT_EQ(f.cache->Len(), 2u);
}

TEST(Cache, ReplacementStartsTheHitCountAndTheLifeAgain) {
  Fixture f(Small());
  ASSERT_FALSE(f.cache->Set("k", "old"));
  (void)f.cache->Get("k");
  (void)f.cache->Get("k");
  *f.now += 8;
  ASSERT_FALSE(f.cache->Set("k", "new"));
  *f.now += 5;  // 13 s after the first store, 5 after the second
  f.cache->CleanUp();
  EXPECT_TRUE(f.removed->empty());
  *f.now += 5;
  f.cache->CleanUp();
  ASSERT_EQ(f.removed->size(), 1u);
  EXPECT_EQ((*f.removed)[0].value, "new");
  EXPECT_EQ((*f.removed)[0].hits, 0u);
}

TEST(Cache, HitCountingOffReportsZero) {
  auto cfg = Small();
  cfg.hit_counts = false;
  Fixture f(cfg);
  ASSERT_FALSE(f.cache->Set("k", "v"));
  (void)f.cache->Get("k");
  *f.now += 10;
  f.cache->CleanUp();
  ASSERT_EQ(f.removed->size(), 1u);
  EXPECT_EQ((*f.removed)[0].hits, 0u);
}

TEST(Cache, FullShardRemovesOldestFirst) {
  auto cfg = Small();
  const size_t one = utils::CacheEntrySize(2, 8);
  cfg.hard_max_cache_size_bytes = 3 * one;  // room for three entries
  Fixture f(cfg);
  for (std::string k : {"k1", "k2", "k3"}) ASSERT_FALSE(f.cache->Set(k, "12345678"));
  EXPECT_TRUE(f.removed->empty());
  (void)f.cache->Get("k1");  // reading does not make it younger
  ASSERT_FALSE(f.cache->Set("k4", "12345678"));
  ASSERT_EQ(f.removed->size(), 1u);
  EXPECT_EQ((*f.removed)[0].key, "k1");
  EXPECT_EQ((*f.removed)[0].hits, 1u);
  EXPECT_EQ((*f.removed)[0].why, utils::RemoveReason::kNoSpace);

  // A larger entry needs two slots: the two oldest go.
  ASSERT_FALSE(f.cache->Set("k5", std::string(8 + one, 'x')));
  ASSERT_EQ(f.removed->size(), 3u);
  EXPECT_EQ((*f.removed)[1].key, "k2");
  EXPECT_EQ((*f.removed)[2].key, "k3");
  EXPECT_TRUE(f.cache->Get("k4").ok());
  EXPECT_TRUE(f.cache->Get("k5").ok());

  // Replacing a key frees its old bytes first: nothing else is removed.
  ASSERT_FALSE(f.cache->Set("k5", std::string(8 + one, 'y')));
  EXPECT_EQ(f.removed->size(), 3u);
}

TEST(Cache, ShortAndLongKeysLeaveTheIndexWithTheirEntries) {
  // Keys kept inside the string object and keys on the heap: every way out
  // (room, expiry, deletion, replacement) must leave nothing findable.
  for (size_t len : {3u, 40u}) {
    SCOPED_TRACE(len);
    auto cfg = Small();
    const size_t one = utils::CacheEntrySize(len, 8);
    cfg.hard_max_cache_size_bytes = 2 * one;
    Fixture f(cfg);
    auto key = [len](char c) { return std::string(len, c); };
    ASSERT_FALSE(f.cache->Set(key('a'), "12345678"));
    ASSERT_FALSE(f.cache->Set(key('b'), "12345678"));
    ASSERT_FALSE(f.cache->Set(key('c'), "12345678"));  // a leaves for room
    EXPECT_FALSE(f.cache->Hit(key('a')));
    ASSERT_FALSE(f.cache->Set(key('c'), "87654321"));  // replaced in place
    EXPECT_EQ(*f.cache->Get(key('c')), "87654321");
    EXPECT_FALSE(f.cache->Delete(key('b')));
    EXPECT_FALSE(f.cache->Hit(key('b')));
    *f.now += 10;
    f.cache->CleanUp();  // c expires
    EXPECT_FALSE(f.cache->Hit(key('c')));
    EXPECT_EQ(f.cache->Len(), 0u);
    // The same keys can come back.
    for (char c : {'a', 'b'}) ASSERT_FALSE(f.cache->Set(key(c), "12345678"));
    EXPECT_TRUE(f.cache->Hit(key('a')));
    EXPECT_TRUE(f.cache->Hit(key('b')));
    ASSERT_EQ(f.removed->size(), 2u);
    EXPECT_EQ((*f.removed)[0].key, key('a'));
    EXPECT_EQ((*f.removed)[1].key, key('c'));
    EXPECT_EQ((*f.removed)[1].value, "87654321");
  }
}

// Callers hash a key once and pass the hash along; an entry keeps it for
// its removal. Keys are told apart by their text even when the hashes are
// equal, and an edit through HitWith counts a hit but not as size.
TEST(Cache, KeysWithOneHashStayDistinctAndHitWithEditsInPlace) {
  auto cfg = Small();
  const size_t one = utils::CacheEntrySize(2, 8);
  cfg.hard_max_cache_size_bytes = 2 * one;
  Fixture f(cfg);
  auto k = [](const char* text) { return utils::CacheKey{text, 7}; };  // one hash for all
  ASSERT_FALSE(f.cache->Set(k("k1"), "12345678"));
  ASSERT_FALSE(f.cache->Set(k("k2"), "abcdefgh"));
  EXPECT_EQ(*f.cache->Get(k("k1")), "12345678");
  EXPECT_EQ(*f.cache->Get(k("k2")), "abcdefgh");
  EXPECT_FALSE(f.cache->Hit(k("k3")));
  EXPECT_FALSE(f.cache->Hit(utils::CacheKey{"k1", 8})) << "another hash is another key";

  std::string seen;
  EXPECT_TRUE(f.cache->HitWith(k("k2"), [&](std::string& v) {
    seen = v;
    v += "-and-much-longer-than-before";
  }));
  EXPECT_EQ(seen, "abcdefgh");
  EXPECT_FALSE(f.cache->HitWith(k("k3"), [&](std::string&) { ADD_FAILURE() << "called for a missing key"; }));

  // Still room for exactly two: the edit did not count. k1 goes first.
  ASSERT_FALSE(f.cache->Set(k("k3"), "12345678"));
  ASSERT_EQ(f.removed->size(), 1u);
  EXPECT_EQ((*f.removed)[0].key, "k1");
  EXPECT_EQ((*f.removed)[0].hits, 1u);
  ASSERT_FALSE(f.cache->Set(k("k4"), "12345678"));
  ASSERT_EQ(f.removed->size(), 2u);
  EXPECT_EQ((*f.removed)[1].key, "k2");
  EXPECT_EQ((*f.removed)[1].value, "abcdefgh-and-much-longer-than-before");
  EXPECT_EQ((*f.removed)[1].hits, 2u) << "Get and HitWith both count";
  EXPECT_FALSE(f.cache->Delete(k("k3")));
  EXPECT_FALSE(f.cache->Hit(k("k3")));
  EXPECT_TRUE(f.cache->Hit(k("k4")));
  // KeyOf and the plain text calls name the same entries.
  ASSERT_FALSE(f.cache->Set("k5", "12345678"));
  EXPECT_TRUE(f.cache->Hit(utils::KeyOf("k5")));
  EXPECT_FALSE(f.cache->Delete(utils::KeyOf("k5")));
  EXPECT_FALSE(f.cache->Hit("k5"));
}

// The shard index against a plain map: chosen hashes crowd a few home
// slots (runs that wrap past the end of the table, removals from their
// middle) while the table grows, and every key stays findable until it is
// removed, and only until then.
TEST(Cache, SlotIndexAgreesWithAMapUnderCrowdedHashes) {
  struct E {
    std::string key;
    size_t hash;
  };
  std::mt19937 rng(99);
  for (size_t spread : {1u, 3u, 17u, 1000u}) {
    SCOPED_TRACE(spread);
    utils::cache_detail::SlotIndex<E> index;
    std::map<std::string, std::unique_ptr<E>> model;
    for (int step = 0; step < 4000; ++step) {
      const std::string key = "k" + std::to_string(rng() % 300);
      // Homes at the end of the table whatever its size: runs wrap.
      const size_t hash = SIZE_MAX - rng() % spread;
      auto it = model.find(key);
      if (it == model.end()) {
        auto e = std::make_unique<E>(E{key, hash});
        index.Insert(e.get());
        model.emplace(key, std::move(e));
      } else if (rng() % 2 == 0) {
        index.Erase(it->second.get());
        model.erase(it);
      }
      if (step % 97 == 0 || step == 3999) {
        ASSERT_EQ(index.size(), model.size());
        for (auto& [k, e] : model) ASSERT_EQ(index.Find(utils::CacheKey{k, e->hash}), e.get()) << k;
        for (int miss = 300; miss < 310; ++miss) {
          const std::string k = "k" + std::to_string(miss);
          ASSERT_EQ(index.Find(utils::CacheKey{k, SIZE_MAX - miss % spread}), nullptr);
        }
      }
    }
  }
}

TEST(Cache, EntryLargerThanAShardIsRefused) {
  auto cfg = Small(2);
  cfg.hard_max_cache_size_bytes = 2 * 100;  // 100 bytes per shard
  Fixture f(cfg);
  ASSERT_FALSE(f.cache->Set("a", "small"));
  auto err = f.cache->Set("big", std::string(100, 'x'));
  EXPECT_TRUE(err.Is(utils::ErrEntryTooBig()));
  EXPECT_FALSE(f.cache->Get("big").ok());
  EXPECT_TRUE(f.cache->Get("a").ok()) << "a refused entry evicts nothing";
  EXPECT_TRUE(f.removed->empty());
}

TEST(Cache, MegabyteCapIsSharedByTheShards) {
  auto cfg = Small(2);
  cfg.hard_max_cache_size_mb = 1;
  Fixture f(cfg);
  // Half a MB per shard: one entry just under it fits, one just over it does not.
  const size_t shard = 1048576 / 2;
  EXPECT_FALSE(f.cache->Set("k", std::string(shard - utils::CacheEntrySize(1, 0), 'x')));
  EXPECT_TRUE(f.cache->Set("k", std::string(shard - utils::CacheEntrySize(1, 0) + 1, 'x')).Is(utils::ErrEntryTooBig()));
}

TEST(Cache, CapacityStartsFromTheHintsAndGrowsUpToTheCap) {
  auto cfg = Small(2);
  cfg.max_entries_in_window = 4;
  cfg.max_entry_size = 50;  // 100 bytes per shard to start
  cfg.hard_max_cache_size_bytes = 2 * 1000;
  Fixture f(cfg);
  EXPECT_EQ(f.cache->Capacity(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(f.cache->Set("key" + std::to_string(i), std::string(40, 'v')));
  EXPECT_EQ(f.cache->Capacity(), 2000u);
  EXPECT_FALSE(f.removed->empty());
}

TEST(Cache, InvalidSettingsAreRefused) {
  const std::vector<std::pair<const char*, utils::CacheConfig>> cases = [] {
    std::vector<std::pair<const char*, utils::CacheConfig>> v;
    auto c = Small();
    c.shards = 3;
    v.push_back({"shards not a power of two", c});
    c = Small();
    c.shards = 0;
    v.push_back({"no shard", c});
    c = Small();
    c.life_window_s = 0;
    v.push_back({"no life window", c});
    return v;
  }();
  for (const auto& [name, cfg] : cases) {
    auto c = utils::NewCache(runtime::Context::Background(), cfg);
    ASSERT_FALSE(c.ok()) << name;
    EXPECT_TRUE(c.error().Is(utils::ErrInvalidCacheConfig())) << name;
  }
}

TEST(Cache, BackgroundCleanUpRunsAndStopsWithItsContext) {
  auto cfg = Small();
  cfg.clean_window = std::chrono::milliseconds(5);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  auto count = std::make_shared<std::atomic<int>>(0);
  cfg.clock = [now] { return now->load(); };
  cfg.on_remove = [count](const std::string&, const std::string&, uint32_t, utils::RemoveReason) { ++*count; };
  const size_t threads_before = testsupport::ProcessThreads();
  auto c = utils::NewCache(ctx, cfg);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Set("a", "1"));
  *now = 10;
  for (int i = 0; i < 10000 && count->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(count->load(), 1);

  cancel();
  // The cleaner's thread ends once it has seen the end of its context.
  ASSERT_TRUE(testsupport::ThreadsSettleAtMost(threads_before))
      << "the cleaner still runs after its context ended: " << testsupport::ProcessThreadNames();
  ASSERT_FALSE((*c)->Set("b", "2"));
  *now = 100;
  EXPECT_EQ(count->load(), 1) << "no clean-up after the context ended";
  (*c)->CleanUp();
  EXPECT_EQ(count->load(), 2);
}

// The background clean-up is one thread of the cache's, joined by Close
// (and by the cache's end); without a clean window there is none.
TEST(Cache, TheCleanerIsOneThreadJoinedAtClose) {
  struct Case {
    std::chrono::milliseconds window;
    size_t threads;
  } cases[] = {{std::chrono::milliseconds(0), 0}, {std::chrono::milliseconds(5), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.count());
    auto cfg = Small();
    cfg.clean_window = c.window;
    for (bool close : {true, false}) {
      const size_t before = testsupport::ProcessThreads();
      auto cache = utils::NewCache(runtime::Context::Background(), cfg);
      ASSERT_TRUE(cache.ok());
      EXPECT_EQ(testsupport::ProcessThreads(), before + c.threads);
      if (close) {
        (*cache)->Close();
      } else {
        cache->reset();
      }
      EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
    }
  }
}

}  // namespace
