#include "sources/collectors/process_tracker.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "kit/text/time.h"
#include "platform/logging/log.h"

namespace collectors {

using ordered_json = nlohmann::ordered_json;

namespace {

// Bound of the decoded digest entries: past it they are dropped all at
// once (the entries stay in the cache and are decoded again when asked for).
constexpr size_t kMaxRemembered = 1024;

// The decimal PID under which a record is stored, written without a heap
// allocation (one per event otherwise).
class PidKey {
 public:
  explicit PidKey(int64_t pid) {
    auto r = std::to_chars(buf_, buf_ + sizeof buf_, pid);
    len_ = static_cast<size_t>(r.ptr - buf_);
  }
  operator std::string_view() const { return {buf_, len_}; }  // NOLINT: used as the key it is

 private:
  char buf_[24];
  size_t len_ = 0;
};

ordered_json ToJson(const ProcessInfo& p) {
  ordered_json j = ordered_json::object();
  if (!p.CommandLine.empty()) j["CommandLine"] = p.CommandLine;
  if (!p.GUID.empty()) j["GUID"] = p.GUID;
  if (!p.Executable.empty()) j["Executable"] = p.Executable;
  if (p.PID != 0) j["PID"] = p.PID;
  if (!p.UniqueProcessKey.empty()) j["UniqueProcessKey"] = p.UniqueProcessKey;
  if (p.Parent) j["Parent"] = ToJson(*p.Parent);
  if (!p.CWD.empty()) j["CWD"] = p.CWD;
  if (p.Hashes) {
    j["Hashes"] = ordered_json{{"MD5", p.Hashes->MD5}, {"SHA1", p.Hashes->SHA1}, {"SHA256", p.Hashes->SHA256}};
  }
  if (p.ArgsCount != 0) j["ArgsCount"] = p.ArgsCount;
  if (!p.Args.empty()) j["Args"] = p.Args;
  if (!p.Timestamp.empty()) j["Timestamp"] = p.Timestamp;
  return j;
}

size_t Digits(int64_t v) {
  size_t n = v < 0 ? 2 : 1;  // a sign and the first digit
  for (uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); u >= 10; u /= 10) ++n;
  return n;
}

// The length of the record's JSON form when no text needs an escape (the
// common case); escapes are not counted.
size_t FormLength(const ProcessInfo& p) {
  size_t n = 2;  // braces
  size_t members = 0;
  auto member = [&](std::string_view key, size_t value_length) {
    n += key.size() + 3 + value_length;  // "key":value
    ++members;
  };
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) member(key, v.size() + 2);
  };
  text("CommandLine", p.CommandLine);
  text("GUID", p.GUID);
  text("Executable", p.Executable);
  if (p.PID != 0) member("PID", Digits(p.PID));
  text("UniqueProcessKey", p.UniqueProcessKey);
  if (p.Parent) member("Parent", FormLength(*p.Parent));
  text("CWD", p.CWD);
  if (p.Hashes) {
    // {"MD5":"","SHA1":"","SHA256":""} and the three digests
    member("Hashes", 32 + p.Hashes->MD5.size() + p.Hashes->SHA1.size() + p.Hashes->SHA256.size());
  }
  if (p.ArgsCount != 0) member("ArgsCount", Digits(p.ArgsCount));
  if (!p.Args.empty()) {
    size_t list = 2 + p.Args.size() - 1;  // brackets and commas
    for (const auto& a : p.Args) list += a.size() + 2;
    member("Args", list);
  }
  text("Timestamp", p.Timestamp);
  if (members > 1) n += members - 1;  // commas
  return n;
}

// The text form of a file's identity (ProcessTracker::FileId) in digest
// cache entries.
std::string FileIdentity(const struct stat& st) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%llu:%llu:%lld:%lld.%09ld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return buf;
}

// Digest cache entries: the file identity, a line break, the serialised digests.
std::string EncodeHashEntry(const std::string& identity, const std::string& serialised) {
  return identity + "\n" + serialised;
}

runtime::Error SplitHashEntry(const std::string& entry, std::string_view& identity, utils::Hashes& out) {
  size_t nl = entry.find('\n');
  if (nl == std::string::npos) return runtime::Error::New("cached hashes carry no file identity");
  identity = std::string_view(entry).substr(0, nl);
  auto h = utils::HashesDeserialize(std::string_view(entry).substr(nl + 1));
  if (!h.ok()) return h.error();
  out = *h;
  return runtime::Error();
}

template <class V>
utils::BasicCacheConfig<V> CacheConfigOf(const ProcessTrackerOptions& o) {
  utils::BasicCacheConfig<V> c;
  c.shards = 2;
  c.life_window_s = 2147483647;
  c.clean_window = std::chrono::milliseconds(0);
  c.max_entries_in_window = 1000;
  c.max_entry_size = 500;
  c.hard_max_cache_size_mb = 10;
  c.hard_max_cache_size_bytes = o.processes_cap_bytes;
  c.clock = o.cache_clock;
  return c;
}

utils::CacheConfig HashesCacheConfig(const ProcessTrackerOptions& o) {
  utils::CacheConfig c = CacheConfigOf<std::string>(o);
  c.life_window_s = 3600;
  c.clean_window = std::chrono::seconds(300);
  c.hard_max_cache_size_bytes = o.hashes_cap_bytes;
  return c;
}

}  // namespace

std::string EncodeProcessInfo(const ProcessInfo& p) {
  return ToJson(p).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

size_t CacheValueSize(const std::shared_ptr<const ProcessInfo>& p) { return p ? FormLength(*p) : 0; }

runtime::Result<ProcessTrackerSettings> ProcessTrackerSettings::From(const config::Store& store) {
  ProcessTrackerSettings s;
  s.hash_enabled = store.GetBool("ProcessHashEnabled");
  s.excluded_paths = store.GetStringSlice("HashesExcludedPaths");
  return s;
}

ProcessTracker::ProcessTracker(ProcessTrackerOptions opts)
    : facts_(opts.facts ? opts.facts : NewProcFS()),
      now_(opts.now),
      hash_enabled_(opts.settings.hash_enabled),
      excluded_(std::move(opts.settings.excluded_paths)) {
  // Fixed parameters: creation cannot fail.
  processes_ =
      utils::NewBasicCache(runtime::Context::Background(), CacheConfigOf<std::shared_ptr<const ProcessInfo>>(opts))
          .value();
  hashes_ = utils::NewCache(runtime::Context::Background(), HashesCacheConfig(opts)).value();
  namespace_ = runtime::NewSha1Uuid(*runtime::Uuid::Parse(kProcessNamespaceRoot), opts.agent_id);
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

ProcessTracker::~ProcessTracker() {
  hashes_->Close();
  processes_->Close();
}

std::string ProcessTracker::ProcessGUID(int64_t pid, std::string_view start) const {
  // The name "<start>|<pid>", built in place: start texts are short.
  char small[96];
  std::string large;
  char* name = small;
  const size_t cap = start.size() + 1 + 20;
  if (cap > sizeof small) {
    large.resize(cap);
    name = large.data();
  }
  std::memcpy(name, start.data(), start.size());
  name[start.size()] = '|';
  char* end = std::to_chars(name + start.size() + 1, name + cap, pid).ptr;
  return runtime::NewSha1Uuid(namespace_, std::string_view(name, static_cast<size_t>(end - name))).ToString();
}

std::optional<utils::Hashes> ProcessTracker::ExecutableHashes(const std::string& path) {
  if (path.empty() || !hash_enabled_) return std::nullopt;

  // The file's identity is taken first: a cached digest counts only for
  // the very file it was computed from, not for a later file at the path.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logging::Debug()
        .Err(runtime::ErrnoError("stat " + path, errno))
        .Str("executable", path)
        .Msg("Cannot stat process executable for hashing");
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxExecutableHashSize) {
    logging::Warn()
        .Str("executable", path)
        .Int("size", st.st_size)
        .Msg("Process executable size exceeds the limit skipping hash computation");
    return std::nullopt;
  }
  const FileId id = FileId::Of(st);

  // Most starts run a program digested before: its decoded digests are
  // remembered with the identity they belong to, so the common case costs
  // the stat above and no copy or decoding of the cache entry. The entry
  // must still be there (its life window bounds how long digests are
  // trusted).
  {
    std::lock_guard<std::mutex> lk(hash_memo_mu_);
    auto it = hash_memo_.find(path);
    if (it != hash_memo_.end() && it->second.id == id && hashes_->Hit(path)) return it->second.hashes;
  }
  const std::string identity = FileIdentity(st);

  if (auto cached = hashes_->Get(path); cached.ok()) {
    std::string_view cached_identity;
    utils::Hashes h;
    if (auto err = SplitHashEntry(*cached, cached_identity, h)) {
      logging::Error().Err(err).Str("executable", path).Msg("Cannot deserialize cached process executable hashes");
      auto del = hashes_->Delete(path);
      if (del && !del.Is(utils::ErrEntryNotFound())) {
        logging::Error().Err(del).Str("executable", path).Msg("Cannot delete process executable hash cache entry");
      }
    } else if (cached_identity == identity) {
      Remember(path, id, h);
      return h;
    }
  }

  struct stat opened {};
  auto hashes = utils::CalculateFileHashes(path, excluded_, kMaxExecutableHashSize, &opened);
  if (!hashes.ok()) {
    logging::Debug().Err(hashes.error()).Str("Path", path).Msg("Error computing hashes");
    if (hashes.error().Is(utils::ErrFileTooLarge())) {
      logging::Warn()
          .Str("executable", path)
          .Int("size", opened.st_size)
          .Msg("Process executable size exceeds the limit skipping hash computation");
    } else {
      logging::Debug().Err(hashes.error()).Str("executable", path).Msg("Cannot compute process executable hashes");
    }
    return std::nullopt;
  }
  // The identity of what was actually read (the path may have been
  // swapped since the stat above); an excluded path is never opened.
  const FileId read_id = opened.st_ino != 0 ? FileId::Of(opened) : id;
  const std::string stored_identity = read_id == id ? identity : FileIdentity(opened);
  if (auto bytes = utils::HashesSerialize(*hashes); bytes.ok()) {
    // A failed store costs a re-read.
    if (!hashes_->Set(path, EncodeHashEntry(stored_identity, *bytes))) Remember(path, read_id, *hashes);
  }
  return *hashes;
}

ProcessTracker::FileId ProcessTracker::FileId::Of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev),         static_cast<uint64_t>(st.st_ino),
                static_cast<int64_t>(st.st_size),         static_cast<int64_t>(st.st_mtim.tv_sec),
                static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

void ProcessTracker::Remember(const std::string& path, const FileId& id, const utils::Hashes& hashes) {
  std::lock_guard<std::mutex> lk(hash_memo_mu_);
  if (hash_memo_.size() >= kMaxRemembered) hash_memo_.clear();
  hash_memo_.insert_or_assign(path, DecodedHashes{id, hashes});
}

void ProcessTracker::Complete(ProcessInfo& record, const std::string& start) {
  record.GUID = ProcessGUID(record.PID, start);
  record.Timestamp = start;
  if (record.UniqueProcessKey.empty()) record.UniqueProcessKey = record.GUID;
  if (!record.Parent) record.Parent = std::make_unique<ProcessInfo>();
  record.Parent->Parent.reset();  // records never carry a grandparent
  record.Hashes = ExecutableHashes(record.Executable);
  if (!record.Parent->Hashes || record.Parent->Executable.empty() || !hash_enabled_) {
    record.Parent->Hashes = ExecutableHashes(record.Parent->Executable);
  }
}

std::shared_ptr<const ProcessInfo> ProcessTracker::Store(ProcessInfo record, bool under_pid) {
  // One record shared by both keys and the caller; nobody changes it.
  auto stored = std::make_shared<const ProcessInfo>(std::move(record));
  if (under_pid) {
    if (auto err = processes_->Set(PidKey(stored->PID), stored)) {
      logging::Warn().Err(err).Msg("Impossible to add process to cache");
    }
  }
  // A cache miss only costs the process's details later.
  if (!stored->UniqueProcessKey.empty()) (void)processes_->Set(stored->UniqueProcessKey, stored);
  return stored;
}

std::shared_ptr<const ProcessInfo> ProcessTracker::RegisterNewProcess(ProcessInfo record, const std::string& start) {
  Complete(record, start);
  return Store(std::move(record), true);
}

std::shared_ptr<const ProcessInfo> ProcessTracker::RegisterNewProcessWithUniqueProcessKey(ProcessInfo record,
                                                                                          const std::string& start) {
  Complete(record, start);
  return Store(std::move(record), false);
}

std::shared_ptr<const ProcessInfo> ProcessTracker::Lookup(std::string_view key) {
  auto stored = processes_->Get(key);
  if (!stored.ok()) return nullptr;
  return std::move(*stored);
}

std::shared_ptr<const ProcessInfo> ProcessTracker::GetProcessInfo(int64_t pid, bool cache_only) {
  if (auto rec = Lookup(PidKey(pid))) return rec;
  if (cache_only) return nullptr;

  if (auto err = facts_->Open(pid)) {
    logging::Debug().Err(err).Msg("Impossible to get process");
    return nullptr;
  }
  ProcessInfo rec;
  rec.PID = pid;
  if (auto cmd = facts_->CommandLine(pid); cmd.ok()) {
    rec.CommandLine = *cmd;
  } else {
    logging::Debug().Err(cmd.error()).Msg("Impossible to get command line");
  }
  if (auto exe = facts_->Executable(pid); exe.ok()) rec.Executable = *exe;
  int64_t ppid = 0;
  if (auto p = facts_->ParentPID(pid); p.ok()) {
    ppid = *p;
  } else {
    logging::Debug().Err(p.error()).Msg("Impossible to get parent process");
  }
  if (auto cwd = facts_->WorkingDirectory(pid); cwd.ok()) {
    rec.CWD = *cwd;
  } else {
    logging::Debug().Err(cwd.error()).Msg("Impossible to get working directory");
  }
  std::string start;
  if (auto ms = facts_->CreateTimeMillis(pid); ms.ok() && *ms > 0) {
    start = text::FormatRfc3339Nano(std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms)));
  } else {
    start = text::FormatRfc3339Nano(now_());
  }
  rec.Parent = std::make_unique<ProcessInfo>();
  rec.Parent->PID = ppid;
  rec.Timestamp = start;
  return RegisterNewProcess(std::move(rec), start);
}

std::shared_ptr<const ProcessInfo> ProcessTracker::GetProcessInfoFromUniqueKey(const std::string& key) {
  return Lookup(key);
}

bool ProcessTracker::ProcessExists(int64_t pid) { return processes_->Hit(PidKey(pid)); }

void ProcessTracker::RemoveProcess(int64_t pid) {
  const PidKey key(pid);
  auto rec = Lookup(key);
  if (!rec) return;
  if (auto err = processes_->Delete(key)) {
    logging::Debug().Err(err).Msg("Impossible to remove process from cache");
  }
  // Absent already is as good as deleted.
  if (!rec->UniqueProcessKey.empty()) (void)processes_->Delete(rec->UniqueProcessKey);
}

// Absent already is as good as deleted.
void ProcessTracker::RemoveProcessWithUniqueProcessKey(const std::string& key) { (void)processes_->Delete(key); }

}  // namespace collectors
