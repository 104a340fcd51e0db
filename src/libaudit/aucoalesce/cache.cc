#include "libaudit/aucoalesce/cache.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace aucoalesce {

StringCache::StringCache(std::chrono::nanoseconds ttl, LookupFn lookup, NowFn now)
    : ttl_(ttl), lookup_(std::move(lookup)), now_(std::move(now)) {}

void StringCache::Seed(std::string key, std::string value) {
  std::lock_guard lk(mu_);
  Item& it = items_[std::move(key)];
  it.value = std::move(value);
  it.expires = Clock::time_point::max();
}

std::string StringCache::Lookup(std::string_view key) {
  if (key.empty() || key == "unset") return {};
  std::unique_lock lk(mu_);
  auto it = items_.find(key);
  while (it != items_.end() && it->second.loading) {
    loaded_.wait(lk);
    it = items_.find(key);  // the map may have changed while waiting
  }
  if (it != items_.end() && !(Now() > it->second.expires)) return it->second.value;
  if (it == items_.end()) it = items_.emplace(std::string(key), Item{}).first;
  it->second.loading = true;
  lk.unlock();

  std::string value;
  try {
    value = lookup_(key);
  } catch (...) {
    value.clear();  // a failed lookup counts as not found
  }

  lk.lock();
  it = items_.find(key);  // std::map nodes are stable, but look again for clarity
  it->second.value = value;
  it->second.expires = Now() + ttl_;
  it->second.loading = false;
  lk.unlock();
  loaded_.notify_all();
  return value;
}

EntityCache::EntityCache(std::chrono::nanoseconds ttl, StringCache::LookupFn by_id, StringCache::LookupFn by_name,
                         StringCache::NowFn now)
    : by_id_(ttl, std::move(by_id), now), by_name_(ttl, std::move(by_name), now) {
  by_id_.Seed("0", "root");
  by_name_.Seed("root", "0");
}

namespace {

bool ParseId(std::string_view s, unsigned long* out) {
  if (s.empty() || s.size() > 10) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 0xFFFFFFFFul) return false;
  *out = v;
  return true;
}

// Calls a reentrant getpw*/getgr* function, growing the buffer on ERANGE.
template <class Rec, class Call, class Pick>
std::string Reentrant(Call call, Pick pick) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  for (;;) {
    std::vector<char> buf(size);
    Rec rec{};
    Rec* result = nullptr;
    int rc = call(&rec, buf.data(), buf.size(), &result);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || result == nullptr) return {};
    return pick(*result);
  }
}

std::string UserNameOf(std::string_view id) {
  unsigned long n = 0;
  if (!ParseId(id, &n)) return {};
  return Reentrant<passwd>(
      [n](passwd* r, char* b, size_t s, passwd** out) { return getpwuid_r(static_cast<uid_t>(n), r, b, s, out); },
      [](const passwd& p) { return std::string(p.pw_name ? p.pw_name : ""); });
}

std::string UserIdOf(std::string_view name) {
  std::string nm(name);
  return Reentrant<passwd>(
      [&nm](passwd* r, char* b, size_t s, passwd** out) { return getpwnam_r(nm.c_str(), r, b, s, out); },
      [](const passwd& p) { return std::to_string(p.pw_uid); });
}

std::string GroupNameOf(std::string_view id) {
  unsigned long n = 0;
  if (!ParseId(id, &n)) return {};
  return Reentrant<group>(
      [n](group* r, char* b, size_t s, group** out) { return getgrgid_r(static_cast<gid_t>(n), r, b, s, out); },
      [](const group& g) { return std::string(g.gr_name ? g.gr_name : ""); });
}

std::string GroupIdOf(std::string_view name) {
  std::string nm(name);
  return Reentrant<group>(
      [&nm](group* r, char* b, size_t s, group** out) { return getgrnam_r(nm.c_str(), r, b, s, out); },
      [](const group& g) { return std::to_string(g.gr_gid); });
}

// The name of the id asked last: one event names the same few ids many
// times (uid, euid, suid and fsuid are mostly one user), and each cache
// look-up takes a lock and a clock reading.
class LastName {
 public:
  explicit LastName(EntityCache& cache) : cache_(cache) {}
  const std::string& Of(std::string_view id) {
    if (!valid_ || id != id_) {
      name_ = cache_.LookupID(id);
      id_.assign(id);
      valid_ = true;
    }
    return name_;
  }
  EntityCache& cache() { return cache_; }

 private:
  EntityCache& cache_;
  bool valid_ = false;
  std::string id_;
  std::string name_;
};

void ResolveEntity(ECSEntityData& d, LastName& names) {
  if (d.Name.empty() == d.ID.empty()) return;  // both or neither set
  if (!d.ID.empty()) {
    d.Name = names.Of(d.ID);
  } else {
    d.ID = names.cache().LookupName(d.Name);
  }
}

}  // namespace

std::unique_ptr<EntityCache> NewUserCache(std::chrono::nanoseconds ttl) {
  return std::make_unique<EntityCache>(ttl, UserNameOf, UserIdOf);
}

std::unique_ptr<EntityCache> NewGroupCache(std::chrono::nanoseconds ttl) {
  return std::make_unique<EntityCache>(ttl, GroupNameOf, GroupIdOf);
}

EntityCache& UserCache() {
  static const std::unique_ptr<EntityCache> c = NewUserCache(std::chrono::seconds(60));
  return *c;
}

EntityCache& GroupCache() {
  static const std::unique_ptr<EntityCache> c = NewGroupCache(std::chrono::seconds(60));
  return *c;
}

void ResolveIDsFromCaches(Event& e, EntityCache& users, EntityCache& groups) {
  LastName user(users), group(groups);
  for (std::string* actor : {&e.Summary.Actor.Primary, &e.Summary.Actor.Secondary}) {
    const std::string& name = user.Of(*actor);
    if (!name.empty()) *actor = name;
  }

  // The ids come in key order, so their names do too.
  std::vector<StringMap::value_type> names;
  for (const auto& [key, id] : e.User.IDs) {
    const std::string* name = nullptr;
    if (key.ends_with("uid")) {
      name = &user.Of(id);
    } else if (key.ends_with("gid")) {
      name = &group.Of(id);
    }
    if (name && !name->empty()) {
      if (names.empty()) names.reserve(e.User.IDs.size());
      names.emplace_back(key, *name);
    }
  }
  if (!names.empty()) e.User.Names = StringMap::FromSorted(std::move(names));

  if (e.File) {
    if (!e.File->UID.empty()) e.File->Owner = user.Of(e.File->UID);
    if (!e.File->GID.empty()) e.File->Group = group.Of(e.File->GID);
  }

  ResolveEntity(e.ECS.User, user);
  ResolveEntity(e.ECS.User.Effective, user);
  ResolveEntity(e.ECS.User.Target, user);
  ResolveEntity(e.ECS.User.Changes, user);
  ResolveEntity(e.ECS.Group, group);
}

}  // namespace aucoalesce
