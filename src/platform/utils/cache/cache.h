// A sharded in-memory cache: text keys, a life window counted from
// insertion, a total size cap, per-key hit counts and a removal callback.
// `Cache` holds bytes; `BasicCache<V>` holds values of another type, each
// counted by its CacheValueSize (found by argument lookup).
//
// Keys are spread over a power-of-two number of shards, each with its own
// lock. Within a shard, entries are kept in insertion order: a shard that
// has no room for a new entry removes its oldest entries first, and the
// periodic clean-up removes, oldest first, every entry whose age reached the
// life window. Both removals call `on_remove` while the shard's lock is held
// (the callback must not use this cache). Reads do not extend an entry's
// life. A deletion or a replacement by Set calls nothing. RemoveAll hands
// the entries it takes to its own function instead of on_remove: an entry
// leaves the cache once, so it reaches one of them, never both.
//
// Time is whole seconds from an injectable clock, so tests drive expiry
// by moving the clock and calling CleanUp().
//
// A caller that uses one key several times hashes it once (KeyOf) and
// passes the CacheKey; each entry keeps its hash, so removals never hash.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/supervisor.h"

namespace utils {

enum class RemoveReason : uint8_t {
  kExpired,  // its age reached the life window
  kNoSpace,  // its shard needed room for a newer entry
};

// Seconds on the cache's clock (the Unix time by default).
using CacheClock = std::function<int64_t()>;

template <class V>
struct BasicCacheConfig {
  // Number of shards, a power of two.
  size_t shards = 1024;
  // Age in seconds at which an entry expires.
  int64_t life_window_s = 600;
  // Period of the background clean-up; 0 runs none (CleanUp() still works).
  std::chrono::milliseconds clean_window{0};
  // Sizing hints: the storage a shard starts with is
  // max_entries_in_window * max_entry_size / shards (within the cap).
  size_t max_entries_in_window = 1000 * 10 * 60;
  size_t max_entry_size = 500;
  // Count reads per key (reported to on_remove and by Iterate).
  bool hit_counts = false;
  // Total cap in MB (1 MB = 1,048,576 bytes), divided evenly over the
  // shards; 0 means no cap.
  size_t hard_max_cache_size_mb = 0;
  // For tests: the cap in bytes, used instead of the MB cap when not 0.
  size_t hard_max_cache_size_bytes = 0;
  // Called on expiry and lack of room with the key, the value and the
  // key's hit count.
  std::function<void(const std::string& key, const V& value, uint32_t hits, RemoveReason)> on_remove;
  // nullptr: the Unix time in seconds.
  CacheClock clock;
};
using CacheConfig = BasicCacheConfig<std::string>;

// Stored size of one entry: its key and value and a fixed bookkeeping part.
inline constexpr size_t kCacheEntryOverhead = 24;
inline size_t CacheEntrySize(size_t key_size, size_t value_size) { return kCacheEntryOverhead + key_size + value_size; }
// The size a byte value counts for: its length.
inline size_t CacheValueSize(const std::string& v) { return v.size(); }

const runtime::Error& ErrEntryNotFound();       // "Entry not found"
const runtime::Error& ErrEntryTooBig();         // "entry is bigger than max shard size"
const runtime::Error& ErrInvalidCacheConfig();  // wrapped by NewCache's failures

// A key and its hash (from KeyOf). The text is viewed, not owned.
struct CacheKey {
  std::string_view text;
  size_t hash = 0;
};
inline CacheKey KeyOf(std::string_view key) { return CacheKey{key, std::hash<std::string_view>{}(key)}; }

namespace cache_detail {
// Mixes the key hash so that the shard index does not reuse the low bits
// the shard's own index uses.
size_t ShardHash(size_t key_hash);

// A shard's index: open addressing with linear probing over slots that
// hold an entry's hash beside its address. A look-up reads one run of
// slots and compares key texts only where the hashes are equal; a removal
// finds its slot by the entry's address, so it compares no texts, and
// closes the gap by moving later slots back (no tombstones). E has `key`
// (a std::string) and `hash`; indexed entries must not move.
template <class E>
class SlotIndex {
 public:
  E* Find(const CacheKey& k) const {
    if (count_ == 0) return nullptr;
    for (size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.entry == nullptr) return nullptr;
      if (s.hash == k.hash && s.entry->key == k.text) return s.entry;
    }
  }
  // `e` must not be indexed yet.
  void Insert(E* e) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    size_t i = e->hash & mask_;
    while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{e->hash, e};
    ++count_;
  }
  // `e` must be indexed.
  void Erase(const E* e) {
    size_t i = e->hash & mask_;
    while (slots_[i].entry != e) i = (i + 1) & mask_;
    // A later slot of the run moves into the gap unless its home lies
    // cyclically after the gap (then it would no longer be found).
    for (size_t j = (i + 1) & mask_; slots_[j].entry != nullptr; j = (j + 1) & mask_) {
      const size_t home = slots_[j].hash & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --count_;
  }
  size_t size() const { return count_; }

 private:
  struct Slot {
    size_t hash = 0;
    E* entry = nullptr;  // nullptr: free
  };
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.entry == nullptr) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};
}  // namespace cache_detail

template <class V>
class BasicCache;
template <class V>
runtime::Result<std::unique_ptr<BasicCache<V>>> NewBasicCache(const runtime::Context& ctx, BasicCacheConfig<V> cfg);

template <class V>
class BasicCache {
 public:
  ~BasicCache() { Close(); }
  BasicCache(const BasicCache&) = delete;
  BasicCache& operator=(const BasicCache&) = delete;

  // The value stored under key (ErrEntryNotFound() when absent). Counts a
  // hit when hit counting is on.
  runtime::Result<V> Get(std::string_view key) { return Get(KeyOf(key)); }
  runtime::Result<V> Get(const CacheKey& key);
  // Whether key is stored; counts a hit like Get without copying the value.
  bool Hit(std::string_view key) { return Hit(KeyOf(key)); }
  bool Hit(const CacheKey& key) {
    return HitWith(key, [](V&) {});
  }
  // Like Hit, and when key is stored calls fn with its value while the
  // shard's lock is held (fn must not use this cache). A change fn makes
  // does not change the size the entry counts for.
  template <class F>
  bool HitWith(const CacheKey& key, F&& fn);
  // Stores value under key, replacing an earlier value (whose hit count is
  // dropped). Makes room in the key's shard first when needed.
  template <class U>
  runtime::Error Set(std::string_view key, U&& value) {
    return Set(KeyOf(key), std::forward<U>(value));
  }
  template <class U>
  runtime::Error Set(const CacheKey& key, U&& value);
  // Removes key (ErrEntryNotFound() when absent); calls nothing.
  runtime::Error Delete(std::string_view key) { return Delete(KeyOf(key)); }
  runtime::Error Delete(const CacheKey& key);
  // Removes every expired entry now (what the background clean-up does).
  void CleanUp();
  // Entries stored.
  size_t Len() const;
  // Bytes of storage the shards hold now (grows, doubling, up to the cap).
  size_t Capacity() const;
  // Calls fn for every entry (shard by shard, oldest first within a shard)
  // with its key, value and hit count. Each shard is copied under its lock
  // and fn runs without any lock held, so fn may use the cache.
  void Iterate(const std::function<void(const std::string& key, const V& value, uint32_t hits)>& fn) const;
  // Removes every entry, shard by shard, and calls fn for each (oldest
  // first within a shard) with its key, value and hit count; on_remove is
  // not called. A shard is emptied under its lock and fn runs without any
  // lock held, so fn may use the cache.
  void RemoveAll(const std::function<void(const std::string& key, const V& value, uint32_t hits)>& fn);
  // Stops the background clean-up and waits for it. Idempotent.
  void Close();

 private:
  friend runtime::Result<std::unique_ptr<BasicCache>> NewBasicCache<V>(const runtime::Context&, BasicCacheConfig<V>);

  struct Entry {
    std::string key;
    V value;
    size_t hash = 0;  // of key
    size_t size = 0;  // as counted against the cap
    int64_t stored_at = 0;
    uint32_t hits = 0;
    typename std::list<Entry>::iterator self;  // its place in the shard's order
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> order;  // oldest first
    // The entries of `order` (list nodes never move). An entry leaves the
    // index before it is unlinked.
    cache_detail::SlotIndex<Entry> index;
    size_t used = 0;
    size_t capacity = 0;

    // Unlinks an entry without calling anything (lock held).
    void Remove(Entry* e) {
      used -= e->size;
      index.Erase(e);
      order.erase(e->self);
    }
    // Unlinks the oldest entry and hands it to the callback (lock held).
    void RemoveOldest(const BasicCacheConfig<V>& cfg, RemoveReason why) {
      index.Erase(&order.front());
      Entry e = std::move(order.front());
      order.pop_front();
      used -= e.size;
      if (cfg.on_remove) cfg.on_remove(e.key, e.value, e.hits, why);
    }
  };

  explicit BasicCache(BasicCacheConfig<V> cfg);
  Shard& ShardFor(const CacheKey& key) const { return *shards_[cache_detail::ShardHash(key.hash) & shard_mask_]; }
  int64_t Now() const {
    if (cfg_.clock) return cfg_.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  BasicCacheConfig<V> cfg_;
  std::vector<std::unique_ptr<Shard>> shards_;
  size_t shard_mask_ = 0;
  size_t shard_max_bytes_ = 0;  // 0: no cap
  runtime::CancelFunc stop_;
  // Last: the cleaner uses the members above until it is joined.
  runtime::Supervisor cleaner_;
};

using Cache = BasicCache<std::string>;

// Checks the settings and creates the cache. A background clean-up (when
// clean_window is not 0) runs until ctx ends or Close() is called.
template <class V>
runtime::Result<std::unique_ptr<BasicCache<V>>> NewBasicCache(const runtime::Context& ctx, BasicCacheConfig<V> cfg) {
  if (cfg.shards == 0 || (cfg.shards & (cfg.shards - 1)) != 0) {
    return runtime::Error::Wrap(ErrInvalidCacheConfig(), "Shards number must be power of two");
  }
  if (cfg.life_window_s <= 0) {
    return runtime::Error::Wrap(ErrInvalidCacheConfig(), "life window must be positive");
  }
  if (cfg.clean_window.count() < 0) {
    return runtime::Error::Wrap(ErrInvalidCacheConfig(), "clean window must not be negative");
  }
  std::unique_ptr<BasicCache<V>> c(new BasicCache<V>(std::move(cfg)));
  if (c->cfg_.clean_window.count() > 0) {
    auto [cctx, cancel] = runtime::WithCancel(ctx);
    c->stop_ = cancel;
    BasicCache<V>* self = c.get();
    auto period = c->cfg_.clean_window;
    if (auto err = c->cleaner_.Go("cache cleaner", [self, cctx = cctx, period] {
          while (!cctx.WaitFor(period)) self->CleanUp();
        })) {
      return err;
    }
  }
  return c;
}

runtime::Result<std::unique_ptr<Cache>> NewCache(const runtime::Context& ctx, CacheConfig cfg);

template <class V>
BasicCache<V>::BasicCache(BasicCacheConfig<V> cfg) : cfg_(std::move(cfg)) {
  size_t cap_bytes =
      cfg_.hard_max_cache_size_bytes != 0 ? cfg_.hard_max_cache_size_bytes : cfg_.hard_max_cache_size_mb * 1048576;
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

template <class V>
runtime::Result<V> BasicCache<V>::Get(const CacheKey& key) {
  std::optional<V> found;
  if (!HitWith(key, [&found](V& v) { found = v; })) return ErrEntryNotFound();
  return std::move(*found);
}

template <class V>
template <class F>
bool BasicCache<V>::HitWith(const CacheKey& key, F&& fn) {
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lk(s.mu);
  Entry* e = s.index.Find(key);
  if (e == nullptr) return false;
  if (cfg_.hit_counts && e->hits != UINT32_MAX) ++e->hits;
  fn(e->value);
  return true;
}

template <class V>
template <class U>
runtime::Error BasicCache<V>::Set(const CacheKey& key, U&& value) {
  V v(std::forward<U>(value));
  const size_t need = CacheEntrySize(key.text.size(), CacheValueSize(v));
  if (shard_max_bytes_ != 0 && need > shard_max_bytes_) return ErrEntryTooBig();
  const int64_t now = Now();
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lk(s.mu);
  if (Entry* old = s.index.Find(key)) s.Remove(old);
  while (shard_max_bytes_ != 0 && s.used + need > shard_max_bytes_ && !s.order.empty()) {
    s.RemoveOldest(cfg_, RemoveReason::kNoSpace);
  }
  s.order.push_back(Entry{std::string(key.text), std::move(v), key.hash, need, now, 0, {}});
  Entry& added = s.order.back();
  added.self = std::prev(s.order.end());
  s.index.Insert(&added);
  s.used += need;
  while (s.used > s.capacity) {
    size_t grown = s.capacity == 0 ? need : s.capacity * 2;
    if (shard_max_bytes_ != 0) grown = std::min(grown, shard_max_bytes_);
    if (grown <= s.capacity) break;
    s.capacity = grown;
  }
  return runtime::Error();
}

template <class V>
runtime::Error BasicCache<V>::Delete(const CacheKey& key) {
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lk(s.mu);
  Entry* e = s.index.Find(key);
  if (e == nullptr) return ErrEntryNotFound();
  s.Remove(e);
  return runtime::Error();
}

template <class V>
void BasicCache<V>::CleanUp() {
  const int64_t now = Now();
  for (auto& sp : shards_) {
    Shard& s = *sp;
    std::lock_guard<std::mutex> lk(s.mu);
    while (!s.order.empty() && now - s.order.front().stored_at >= cfg_.life_window_s) {
      s.RemoveOldest(cfg_, RemoveReason::kExpired);
    }
  }
}

template <class V>
size_t BasicCache<V>::Len() const {
  size_t n = 0;
  for (auto& sp : shards_) {
    std::lock_guard<std::mutex> lk(sp->mu);
    n += sp->order.size();
  }
  return n;
}

template <class V>
size_t BasicCache<V>::Capacity() const {
  size_t n = 0;
  for (auto& sp : shards_) {
    std::lock_guard<std::mutex> lk(sp->mu);
    n += sp->capacity;
  }
  return n;
}

template <class V>
void BasicCache<V>::Iterate(
    const std::function<void(const std::string& key, const V& value, uint32_t hits)>& fn) const {
  for (auto& sp : shards_) {
    std::vector<Entry> copy;
    {
      std::lock_guard<std::mutex> lk(sp->mu);
      copy.assign(sp->order.begin(), sp->order.end());
    }
    for (auto& e : copy) fn(e.key, e.value, e.hits);
  }
}

template <class V>
void BasicCache<V>::RemoveAll(const std::function<void(const std::string& key, const V& value, uint32_t hits)>& fn) {
  for (auto& sp : shards_) {
    std::list<Entry> taken;
    {
      std::lock_guard<std::mutex> lk(sp->mu);
      taken.swap(sp->order);
      sp->index = cache_detail::SlotIndex<Entry>();
      sp->used = 0;
    }
    for (auto& e : taken) fn(e.key, e.value, e.hits);
  }
}

template <class V>
void BasicCache<V>::Close() {
  stop_();
  cleaner_.Wait();
}

}  // namespace utils
