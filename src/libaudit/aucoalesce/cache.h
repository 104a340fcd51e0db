// User and group name caches, and the step that adds names to a coalesced
// event. A lookup that misses goes to the system's user or group database
// at most once per key and time-to-live; the database call runs outside the
// cache's lock, so a slow name service holds up only the callers that want
// the same key.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "libaudit/aucoalesce/event.h"

namespace aucoalesce {

class StringCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns the looked-up text, empty when not found (or on failure).
  using LookupFn = std::function<std::string(std::string_view)>;
  using NowFn = std::function<Clock::time_point()>;

  StringCache(std::chrono::nanoseconds ttl, LookupFn lookup, NowFn now = nullptr);
  StringCache(const StringCache&) = delete;
  StringCache& operator=(const StringCache&) = delete;

  // Adds an entry that never expires.
  void Seed(std::string key, std::string value);
  // An empty key or "unset" gives empty without a lookup. A stored value
  // not yet expired is returned; otherwise one caller looks the key up and
  // stores the result (empty results too), and concurrent callers of the
  // same key wait for it.
  std::string Lookup(std::string_view key);

 private:
  struct Item {
    Clock::time_point expires{};
    std::string value;
    bool loading = false;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  const std::chrono::nanoseconds ttl_;
  const LookupFn lookup_;
  const NowFn now_;
  std::mutex mu_;
  std::condition_variable loaded_;
  std::map<std::string, Item, std::less<>> items_;
};

// A pair of caches: id -> name and name -> id.
class EntityCache {
 public:
  EntityCache(std::chrono::nanoseconds ttl, StringCache::LookupFn by_id, StringCache::LookupFn by_name,
              StringCache::NowFn now = nullptr);
  // Name of an id, or empty.
  std::string LookupID(std::string_view id) { return by_id_.Lookup(id); }
  // Decimal id of a name, or empty.
  std::string LookupName(std::string_view name) { return by_name_.Lookup(name); }

 private:
  StringCache by_id_;
  StringCache by_name_;
};

// Caches over the system's user and group databases, each seeded with
// "0" <-> "root".
std::unique_ptr<EntityCache> NewUserCache(std::chrono::nanoseconds ttl);
std::unique_ptr<EntityCache> NewGroupCache(std::chrono::nanoseconds ttl);

// The process-wide caches (60 s time-to-live), made on first use.
EntityCache& UserCache();
EntityCache& GroupCache();

// Adds user and group names to an event: the actor, the names of
// User.IDs, the file's owner and group, and the missing half of each ECS
// entity.
void ResolveIDsFromCaches(Event& e, EntityCache& users, EntityCache& groups);
inline void ResolveIDs(Event& e) { ResolveIDsFromCaches(e, UserCache(), GroupCache()); }

}  // namespace aucoalesce
