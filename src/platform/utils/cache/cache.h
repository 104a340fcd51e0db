// A sharded in-memory byte cache: text keys, byte values, a life window
// counted from insertion, a total size cap, per-key hit counts and a
// removal callback.
//
// Keys are spread over a power-of-two number of shards, each with its own
// lock. Within a shard, entries are kept in insertion order: a shard that
// has no room for a new entry removes its oldest entries first, and the
// periodic clean-up removes, oldest first, every entry whose age reached the
// life window. Both removals call `on_remove` while the shard's lock is held
// (the callback must not use this cache). Reads do not extend an entry's
// life. A deletion or a replacement by Set calls nothing.
//
// Time is whole seconds from an injectable clock, so tests drive expiry
// by moving the clock and calling CleanUp().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace utils {

enum class RemoveReason : uint8_t {
  kExpired,  // its age reached the life window
  kNoSpace,  // its shard needed room for a newer entry
};

// Seconds on the cache's clock (the Unix time by default).
using CacheClock = std::function<int64_t()>;

struct CacheConfig {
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
  std::function<void(const std::string& key, const std::string& value, uint32_t hits, RemoveReason)> on_remove;
  // nullptr: the Unix time in seconds.
  CacheClock clock;
};

// Stored size of one entry: its key and value and a fixed bookkeeping part.
inline constexpr size_t kCacheEntryOverhead = 24;
inline size_t CacheEntrySize(size_t key_size, size_t value_size) {
  return kCacheEntryOverhead + key_size + value_size;
}

const runtime::Error& ErrEntryNotFound();     // "Entry not found"
const runtime::Error& ErrEntryTooBig();       // "entry is bigger than max shard size"
const runtime::Error& ErrInvalidCacheConfig();  // wrapped by NewCache's failures

class Cache {
 public:
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value stored under key (ErrEntryNotFound() when absent). Counts a
  // hit when hit counting is on.
  runtime::Result<std::string> Get(std::string_view key);
  // Stores value under key, replacing an earlier value (whose hit count is
  // dropped). Makes room in the key's shard first when needed.
  runtime::Error Set(std::string_view key, std::string_view value);
  // Removes key (ErrEntryNotFound() when absent); calls nothing.
  runtime::Error Delete(std::string_view key);
  // Removes every expired entry now (what the background clean-up does).
  void CleanUp();

  // Entries stored.
  size_t Len() const;
  // Bytes of storage the shards hold now (grows, doubling, up to the cap).
  size_t Capacity() const;
  // Calls fn for every entry (shard by shard, oldest first within a shard)
  // with its key, value and hit count. Each shard is copied under its lock
  // and fn runs without any lock held, so fn may use the cache.
  void Iterate(const std::function<void(const std::string& key, const std::string& value, uint32_t hits)>& fn) const;

  // Stops the background clean-up and waits for it. Idempotent.
  void Close();

 private:
  friend runtime::Result<std::unique_ptr<Cache>> NewCache(const runtime::Context&, CacheConfig);
  struct Shard;
  explicit Cache(CacheConfig cfg);
  Shard& ShardFor(std::string_view key) const;
  int64_t Now() const;

  CacheConfig cfg_;
  std::vector<std::unique_ptr<Shard>> shards_;
  size_t shard_mask_ = 0;
  size_t shard_max_bytes_ = 0;  // 0: no cap
  runtime::CancelFunc stop_;
  std::thread cleaner_;
};

// Checks the settings and creates the cache. A background clean-up (when
// clean_window is not 0) runs until ctx ends or Close() is called.
runtime::Result<std::unique_ptr<Cache>> NewCache(const runtime::Context& ctx, CacheConfig cfg);

}  // namespace utils
