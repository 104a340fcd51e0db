// The repeat aggregator's use of the cache: a look-up of a long key, then,
// for a key not seen before, a store that (the cache being full) removes
// the oldest entries of its shard first; and a look-up of a stored key.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/utils/cache/cache.h"

namespace {

std::string KeyN(uint64_t n) {
  return "opened-file|/usr/bin/python3|python3 /srv/app/worker.py --queue default|www-data|/srv/app/data/file-" +
         std::to_string(n) + ".db";
}

std::unique_ptr<utils::Cache> NewFull(size_t mb, const std::string& value, uint64_t& next) {
  utils::CacheConfig c;
  c.shards = 32;
  c.life_window_s = 900;
  c.max_entries_in_window = 2000;
  c.max_entry_size = 1600;
  c.hit_counts = true;
  c.hard_max_cache_size_mb = mb;
  auto removed = std::make_shared<uint64_t>(0);
  c.on_remove = [removed](const std::string&, const std::string&, uint32_t, utils::RemoveReason) { ++*removed; };
  std::unique_ptr<utils::Cache> cache = utils::NewCache(runtime::Context::Background(), c).value();
  // Past the cap: every later store of a new key removes old ones.
  const size_t fill = mb * 1048576 / value.size() * 5 / 4;
  for (; next < fill; ++next) (void)cache->Set(KeyN(next), value);
  return cache;
}

void BM_CacheNewKeyAtCap(benchmark::State& state) {
  const std::string value(1300, 'v');
  uint64_t next = 0;
  auto cache = NewFull(25, value, next);
  std::vector<std::string> keys;
  for (int k = 0; k < 100000; ++k) keys.push_back(KeyN(next + k));
  size_t k = 0;
  for (auto _ : state) {
    const std::string& key = keys[k++ % keys.size()];
    const utils::CacheKey hk = utils::KeyOf(key);
    if (!cache->Hit(hk)) benchmark::DoNotOptimize(cache->Set(hk, value));
  }
}
BENCHMARK(BM_CacheNewKeyAtCap);

void BM_CacheRepeatHit(benchmark::State& state) {
  const std::string value(1300, 'v');
  uint64_t next = 0;
  auto cache = NewFull(25, value, next);
  const std::string key = KeyN(next - 1);
  for (auto _ : state) benchmark::DoNotOptimize(cache->Hit(utils::KeyOf(key)));
}
BENCHMARK(BM_CacheRepeatHit);

}  // namespace
