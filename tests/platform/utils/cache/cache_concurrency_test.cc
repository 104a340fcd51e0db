// Many threads storing, reading and deleting while the clean-up, the lack
// of room and RemoveAll remove entries: every stored entry is accounted for
// exactly once (still stored, deleted, passed to the removal callback, or
// taken by RemoveAll).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/utils/cache/cache.h"

namespace {

TEST(CacheConcurrency, EveryEntryIsAccountedForOnce) {
  std::atomic<int64_t> now{0};
  std::atomic<uint64_t> removed{0};
  utils::CacheConfig cfg;
  cfg.shards = 4;
  cfg.life_window_s = 3;
  cfg.hit_counts = true;
  cfg.max_entries_in_window = 16;
  cfg.max_entry_size = 64;
  cfg.hard_max_cache_size_bytes = 4 * 40 * utils::CacheEntrySize(12, 32);
  cfg.clean_window = std::chrono::milliseconds(1);
  cfg.clock = [&now] { return now.load(); };
  cfg.on_remove = [&removed](const std::string&, const std::string& v, uint32_t, utils::RemoveReason) {
    EXPECT_EQ(v.size(), 32u);
    removed.fetch_add(1);
  };
  auto c = utils::NewCache(runtime::Context::Background(), cfg);
  ASSERT_TRUE(c.ok());
  utils::Cache& cache = **c;

  constexpr int kThreads = 8;
  constexpr int kOps = 4000;
  std::atomic<uint64_t> stored{0}, deleted{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // Unique keys per thread, so a replacement never hides a store.
        std::string key = std::to_string(t);
        key += '-';
        key += std::to_string(i);
        if (!cache.Set(key, std::string(32, 'v'))) stored.fetch_add(1);
        (void)cache.Get(key);
        if (i % 7 == 0 && !cache.Delete(key)) deleted.fetch_add(1);
        if (t == 0 && i % 100 == 0) now.fetch_add(1);
        if (t == 1 && i % 500 == 0) {
          cache.Iterate([](const std::string&, const std::string&, uint32_t) {});
        }
        if (t == 2 && i % 500 == 250) {
          cache.RemoveAll([&taken](const std::string&, const std::string& v, uint32_t) {
            EXPECT_EQ(v.size(), 32u);
            taken.fetch_add(1);
          });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  cache.Close();
  EXPECT_EQ(stored.load(), uint64_t{kThreads} * kOps);
  EXPECT_EQ(cache.Len() + deleted.load() + removed.load() + taken.load(), stored.load());
  EXPECT_GT(removed.load(), 0u);
}

}  // namespace
