#include "platform/utils/cache/cache.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <unordered_map>

#include "kit/runtime/task.h"

namespace utils {

const runtime::Error& ErrEntryNotFound() {
  static const runtime::Error e = runtime::Error::New("Entry not found");
  return e;
}

const runtime::Error& ErrEntryTooBig() {
  static const runtime::Error e = runtime::Error::New("entry is bigger than max shard size");
  return e;
}

const runtime::Error& ErrInvalidCacheConfig() {
  static const runtime::Error e = runtime::Error::New("invalid cache configuration");
  return e;
}

namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Entry {
  std::string key;
  std::string value;
  int64_t stored_at = 0;
  uint32_t hits = 0;
};

// Mixes the key hash so that the shard index does not reuse the low bits
// the shard's own hash map uses.
size_t ShardHash(std::string_view key) {
  uint64_t h = std::hash<std::string_view>{}(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

}  // namespace

struct Cache::Shard {
  mutable std::mutex mu;
  std::list<Entry> order;  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator, StringHash, std::equal_to<>> index;
  size_t used = 0;
  size_t capacity = 0;

  // Unlinks the oldest entry and hands it to the callback (lock held).
  void RemoveOldest(const CacheConfig& cfg, RemoveReason why) {
    Entry e = std::move(order.front());
    index.erase(e.key);
    order.pop_front();
    used -= CacheEntrySize(e.key.size(), e.value.size());
    if (cfg.on_remove) cfg.on_remove(e.key, e.value, e.hits, why);
  }
};

Cache::Cache(CacheConfig cfg) : cfg_(std::move(cfg)) {
  size_t cap_bytes = cfg_.hard_max_cache_size_bytes != 0 ? cfg_.hard_max_cache_size_bytes
                                                         : cfg_.hard_max_cache_size_mb * 1048576;
  shard_max_bytes_ = cap_bytes / cfg_.shards;
  size_t initial = cfg_.max_entries_in_window * cfg_.max_entry_size / cfg_.shards;
  if (shard_max_bytes_ != 0) initial = std::min(initial, shard_max_bytes_);
  shard_mask_ = cfg_.shards - 1;
  shards_.reserve(cfg_.shards);
  for (size_t i = 0; i < cfg_.shards; ++i) {
    auto s = std::make_unique<Shard>();
    s->capacity = initial;
    shards_.push_back(std::move(s));
  }
}

Cache::~Cache() { Close(); }

Cache::Shard& Cache::ShardFor(std::string_view key) const { return *shards_[ShardHash(key) & shard_mask_]; }

int64_t Cache::Now() const {
  if (cfg_.clock) return cfg_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

runtime::Result<std::string> Cache::Get(std::string_view key) {
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return ErrEntryNotFound();
  Entry& e = *it->second;
  if (cfg_.hit_counts && e.hits != UINT32_MAX) ++e.hits;
  return e.value;
}

runtime::Error Cache::Set(std::string_view key, std::string_view value) {
  const size_t need = CacheEntrySize(key.size(), value.size());
  if (shard_max_bytes_ != 0 && need > shard_max_bytes_) return ErrEntryTooBig();
  const int64_t now = Now();
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lk(s.mu);
  if (auto it = s.index.find(key); it != s.index.end()) {
    auto pos = it->second;
    s.used -= CacheEntrySize(pos->key.size(), pos->value.size());
    s.index.erase(it);
    s.order.erase(pos);
  }
  while (shard_max_bytes_ != 0 && s.used + need > shard_max_bytes_ && !s.order.empty()) {
    s.RemoveOldest(cfg_, RemoveReason::kNoSpace);
  }
  s.order.push_back(Entry{std::string(key), std::string(value), now, 0});
  s.index.emplace(s.order.back().key, std::prev(s.order.end()));
  s.used += need;
  while (s.used > s.capacity) {
    size_t grown = s.capacity == 0 ? need : s.capacity * 2;
    if (shard_max_bytes_ != 0) grown = std::min(grown, shard_max_bytes_);
    if (grown <= s.capacity) break;
    s.capacity = grown;
  }
  return runtime::Error();
}

runtime::Error Cache::Delete(std::string_view key) {
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return ErrEntryNotFound();
  auto pos = it->second;
  s.used -= CacheEntrySize(pos->key.size(), pos->value.size());
  s.index.erase(it);
  s.order.erase(pos);
  return runtime::Error();
}

void Cache::CleanUp() {
  const int64_t now = Now();
  for (auto& sp : shards_) {
    Shard& s = *sp;
    std::lock_guard<std::mutex> lk(s.mu);
    while (!s.order.empty() && now - s.order.front().stored_at >= cfg_.life_window_s) {
      s.RemoveOldest(cfg_, RemoveReason::kExpired);
    }
  }
}

size_t Cache::Len() const {
  size_t n = 0;
  for (auto& sp : shards_) {
    std::lock_guard<std::mutex> lk(sp->mu);
    n += sp->order.size();
  }
  return n;
}

size_t Cache::Capacity() const {
  size_t n = 0;
  for (auto& sp : shards_) {
    std::lock_guard<std::mutex> lk(sp->mu);
    n += sp->capacity;
  }
  return n;
}

void Cache::Iterate(
    const std::function<void(const std::string& key, const std::string& value, uint32_t hits)>& fn) const {
  for (auto& sp : shards_) {
    std::vector<Entry> copy;
    {
      std::lock_guard<std::mutex> lk(sp->mu);
      copy.assign(sp->order.begin(), sp->order.end());
    }
    for (auto& e : copy) fn(e.key, e.value, e.hits);
  }
}

void Cache::Close() {
  stop_();
  if (cleaner_.joinable()) cleaner_.join();
}

runtime::Result<std::unique_ptr<Cache>> NewCache(const runtime::Context& ctx, CacheConfig cfg) {
  if (cfg.shards == 0 || (cfg.shards & (cfg.shards - 1)) != 0) {
    return runtime::Error::Wrap(ErrInvalidCacheConfig(), "Shards number must be power of two");
  }
  if (cfg.life_window_s <= 0) {
    return runtime::Error::Wrap(ErrInvalidCacheConfig(), "life window must be positive");
  }
  if (cfg.clean_window.count() < 0) {
    return runtime::Error::Wrap(ErrInvalidCacheConfig(), "clean window must not be negative");
  }
  std::unique_ptr<Cache> c(new Cache(std::move(cfg)));
  if (c->cfg_.clean_window.count() > 0) {
    auto [cctx, cancel] = runtime::WithCancel(ctx);
    c->stop_ = cancel;
    Cache* self = c.get();
    auto period = c->cfg_.clean_window;
    c->cleaner_ = runtime::Spawn([self, cctx = cctx, period] {
      while (!cctx.WaitFor(period)) self->CleanUp();
    });
  }
  return c;
}

}  // namespace utils
