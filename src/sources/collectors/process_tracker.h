// The agent's memory of the processes it has seen start: one record per
// live process (command line, executable, parent, working directory,
// executable digests, start time and a stable GUID), so that later events
// that carry only a PID can be completed and linked to their process start.
//
// Records are kept as shared, unchangeable structs in a cache under two
// keys, the decimal PID and the record's unique key (its GUID unless the
// caller set one). No operation fails: problems are logged and give an
// absent result.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/runtime/error.h"
#include "kit/runtime/uuid.h"
#include "platform/utils/cache/cache.h"
#include "platform/utils/hash/hash.h"
#include "sources/collectors/process_facts.h"

namespace config {
class Store;
}

namespace collectors {

// An owned, optional record that copies deeply (so records keep value
// semantics and can be built with designated initialisers).
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullptr_t) {}                           // NOLINT: implicit like a pointer
  Boxed(std::unique_ptr<T> p) : p_(std::move(p)) {}  // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::unique_ptr<T> p) {
    p_ = std::move(p);
    return *this;
  }
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  T* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }
  bool operator==(const Boxed& o) const { return (!p_ && !o.p_) || (p_ && o.p_ && *p_ == *o.p_); }

 private:
  std::unique_ptr<T> p_;
};

struct ProcessInfo {
  std::string CommandLine;
  std::string GUID;
  std::string Executable;
  int64_t PID = 0;
  std::string UniqueProcessKey;
  Boxed<ProcessInfo> Parent;
  std::string CWD;
  std::optional<utils::Hashes> Hashes;
  int64_t ArgsCount = 0;
  std::vector<std::string> Args;
  std::string Timestamp;

  bool operator==(const ProcessInfo& o) const = default;
};

// The record's JSON form, written by the JSON library: keys "CommandLine",
// "GUID", "Executable", "PID", "UniqueProcessKey", "Parent", "CWD",
// "Hashes", "ArgsCount", "Args", "Timestamp" in that order; empty texts,
// zeros and empty lists left out; a present Parent or Hashes always
// written.
std::string EncodeProcessInfo(const ProcessInfo& p);

// What a stored record counts against the cache's size cap: the length of
// its JSON form (exact unless a text needs escapes, which are not counted),
// so that the cap holds as many records as when the form was stored.
size_t CacheValueSize(const std::shared_ptr<const ProcessInfo>& p);
using ProcessCache = utils::BasicCache<std::shared_ptr<const ProcessInfo>>;

// Largest executable whose digests are computed (209715200 bytes is still hashed).
inline constexpr uint64_t kMaxExecutableHashSize = 209715200;

// What the configuration decides about the tracker.
struct ProcessTrackerSettings {
  // "ProcessHashEnabled": digests of executables.
  bool hash_enabled = true;
  // "HashesExcludedPaths": executables never digested.
  utils::ExcludedPaths excluded_paths;

  static runtime::Result<ProcessTrackerSettings> From(const config::Store& store);
};

struct ProcessTrackerOptions {
  // Name of the GUID namespace (the agent ID at creation).
  std::string agent_id;
  ProcessTrackerSettings settings;
  // Where live processes are read; nullptr reads /proc.
  std::shared_ptr<ProcessFacts> facts;
  // Seconds clock of both caches; nullptr: the Unix time.
  utils::CacheClock cache_clock;
  // Wall clock for start texts of processes whose creation time is
  // unknown; nullptr: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Size caps in bytes instead of the 10 MB (tests).
  size_t processes_cap_bytes = 0;
  size_t hashes_cap_bytes = 0;
};

class ProcessTracker {
 public:
  explicit ProcessTracker(ProcessTrackerOptions opts);
  ~ProcessTracker();
  ProcessTracker(const ProcessTracker&) = delete;
  ProcessTracker& operator=(const ProcessTracker&) = delete;

  // Completes the record (GUID, start text, unique key, parent, digests),
  // stores it under its PID and its unique key, and returns the stored
  // record. Parent digests the caller already holds (from the parent's own
  // record) are kept rather than computed again.
  std::shared_ptr<const ProcessInfo> RegisterNewProcess(ProcessInfo record, const std::string& start);
  // The same, stored under the unique key only.
  std::shared_ptr<const ProcessInfo> RegisterNewProcessWithUniqueProcessKey(ProcessInfo record,
                                                                            const std::string& start);
  std::string ProcessGUID(int64_t pid, std::string_view start) const;
  // The stored record of the PID (shared, never changed: no copy is made);
  // when none and not cache_only, the live process is read and registered.
  // nullptr when there is none.
  std::shared_ptr<const ProcessInfo> GetProcessInfo(int64_t pid, bool cache_only);
  std::shared_ptr<const ProcessInfo> GetProcessInfoFromUniqueKey(const std::string& key);
  bool ProcessExists(int64_t pid);
  void RemoveProcess(int64_t pid);
  void RemoveProcessWithUniqueProcessKey(const std::string& key);

  // Digests of an executable through the digest cache (absent when
  // disabled, unreadable, too large or not a regular file).
  std::optional<utils::Hashes> ExecutableHashes(const std::string& path);

  const runtime::Uuid& Namespace() const { return namespace_; }
  // For tests: the record cache and the digest cache.
  ProcessCache& ProcessesForTest() { return *processes_; }
  utils::Cache& HashesForTest() { return *hashes_; }

 private:
  void Complete(ProcessInfo& record, const std::string& start);
  std::shared_ptr<const ProcessInfo> Store(ProcessInfo record, bool under_pid);
  std::shared_ptr<const ProcessInfo> Lookup(std::string_view key);

  // What identifies one version of an executable file: replacing or
  // rewriting the file changes at least one of these.
  struct FileId {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    static FileId Of(const struct stat& st);
    bool operator==(const FileId&) const = default;
  };
  // Decoded digests of executables, by path, with the identity of the file
  // they were computed from; one counts only while the digest cache still
  // holds an entry for the path.
  struct DecodedHashes {
    FileId id;
    utils::Hashes hashes;
  };
  void Remember(const std::string& path, const FileId& id, const utils::Hashes& hashes);
  std::mutex hash_memo_mu_;
  std::unordered_map<std::string, DecodedHashes> hash_memo_;

  std::unique_ptr<ProcessCache> processes_;
  std::unique_ptr<utils::Cache> hashes_;
  runtime::Uuid namespace_;
  std::shared_ptr<ProcessFacts> facts_;
  std::function<std::chrono::system_clock::time_point()> now_;
  const bool hash_enabled_;
  const utils::ExcludedPaths excluded_;
};

// Fixed namespace from which the per-agent GUID namespace is derived.
inline constexpr std::string_view kProcessNamespaceRoot = "51611a83-4d6d-4b8f-852d-84621c5dbaaa";

}  // namespace collectors
