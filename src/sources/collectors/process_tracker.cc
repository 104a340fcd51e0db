#include "sources/collectors/process_tracker.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "kit/text/hex.h"
#include "kit/text/time.h"
#include "platform/logging/log.h"

namespace collectors {

using ordered_json = nlohmann::ordered_json;

namespace {

// Bound of the decoded copies: past it they are dropped all at once (the
// texts stay in the cache and are decoded again when asked for).
constexpr size_t kMaxRemembered = 1024;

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

runtime::Error Text(const ordered_json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return runtime::Error();
  if (!it->is_string()) return runtime::Error::New(std::string("field ") + key + " is not a string");
  out = it->get<std::string>();
  return runtime::Error();
}

runtime::Error Int(const ordered_json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return runtime::Error();
  if (!it->is_number_integer()) return runtime::Error::New(std::string("field ") + key + " is not an integer");
  out = it->get<int64_t>();
  return runtime::Error();
}

runtime::Error FromJson(const ordered_json& j, ProcessInfo& p, int depth) {
  if (!j.is_object()) return runtime::Error::New("process record is not an object");
  if (depth > 8) return runtime::Error::New("process record nested too deeply");
  for (auto [key, field] : {std::pair{"CommandLine", &p.CommandLine}, {"GUID", &p.GUID},
                            {"Executable", &p.Executable}, {"UniqueProcessKey", &p.UniqueProcessKey},
                            {"CWD", &p.CWD}, {"Timestamp", &p.Timestamp}}) {
    if (auto err = Text(j, key, *field)) return err;
  }
  if (auto err = Int(j, "PID", p.PID)) return err;
  if (auto err = Int(j, "ArgsCount", p.ArgsCount)) return err;
  if (auto it = j.find("Parent"); it != j.end() && !it->is_null()) {
    p.Parent = std::make_unique<ProcessInfo>();
    if (auto err = FromJson(*it, *p.Parent, depth + 1)) return err;
  }
  if (auto it = j.find("Hashes"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return runtime::Error::New("field Hashes is not an object");
    utils::Hashes h;
    for (auto [key, field] : {std::pair{"MD5", &h.MD5}, {"SHA1", &h.SHA1}, {"SHA256", &h.SHA256}}) {
      if (auto err = Text(*it, key, *field)) return err;
    }
    p.Hashes = h;
  }
  if (auto it = j.find("Args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return runtime::Error::New("field Args is not a list");
    for (auto& a : *it) {
      if (!a.is_string()) return runtime::Error::New("field Args holds a non-string");
      p.Args.push_back(a.get<std::string>());
    }
  }
  return runtime::Error();
}

// What identifies one version of an executable file: replacing or
// rewriting the file changes at least one of these.
std::string FileIdentity(const struct stat& st) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%llu:%llu:%lld:%lld.%09ld:%lld.%09ld",
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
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

utils::CacheConfig ProcessesCacheConfig(const ProcessTrackerOptions& o) {
  utils::CacheConfig c;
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
  utils::CacheConfig c = ProcessesCacheConfig(o);
  c.life_window_s = 3600;
  c.clean_window = std::chrono::seconds(300);
  c.hard_max_cache_size_bytes = o.hashes_cap_bytes;
  return c;
}

// Writes `s` as the JSON library writes it (quote, backslash, \b \f \n
// \r \t by name, other control bytes as \u00xx in lower case); false for
// text with bytes above 0x7f, whose replacement of invalid UTF-8 is left
// to the library.
bool AppendAsciiQuoted(std::string& out, std::string_view s) {
  constexpr const char* kHex = text::kLowerHexDigits;
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) return false;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

// The record in its stored form without building a JSON tree; false when
// a text is not plain ASCII (the caller then uses the JSON library).
bool AppendAsciiRecord(std::string& out, const ProcessInfo& p) {
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return true;
    key(k);
    return AppendAsciiQuoted(out, v);
  };
  auto integer = [&](std::string_view k, int64_t v) {
    if (v == 0) return;
    key(k);
    out += std::to_string(v);
  };
  out += '{';
  if (!text("CommandLine", p.CommandLine) || !text("GUID", p.GUID) || !text("Executable", p.Executable)) return false;
  integer("PID", p.PID);
  if (!text("UniqueProcessKey", p.UniqueProcessKey)) return false;
  if (p.Parent) {
    key("Parent");
    if (!AppendAsciiRecord(out, *p.Parent)) return false;
  }
  if (!text("CWD", p.CWD)) return false;
  if (p.Hashes) {
    key("Hashes");
    out += "{\"MD5\":";
    if (!AppendAsciiQuoted(out, p.Hashes->MD5)) return false;
    out += ",\"SHA1\":";
    if (!AppendAsciiQuoted(out, p.Hashes->SHA1)) return false;
    out += ",\"SHA256\":";
    if (!AppendAsciiQuoted(out, p.Hashes->SHA256)) return false;
    out += '}';
  }
  integer("ArgsCount", p.ArgsCount);
  if (!p.Args.empty()) {
    key("Args");
    out += '[';
    for (size_t i = 0; i < p.Args.size(); ++i) {
      if (i != 0) out += ',';
      if (!AppendAsciiQuoted(out, p.Args[i])) return false;
    }
    out += ']';
  }
  if (!text("Timestamp", p.Timestamp)) return false;
  out += '}';
  return true;
}

}  // namespace

std::string EncodeProcessInfo(const ProcessInfo& p) {
  std::string out;
  out.reserve(512);
  if (AppendAsciiRecord(out, p)) return out;
  return ToJson(p).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

runtime::Result<ProcessInfo> DecodeProcessInfo(std::string_view text) {
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return runtime::Error::New("invalid process record JSON");
  ProcessInfo p;
  if (auto err = FromJson(j, p, 0)) return err;
  return p;
}

ProcessTracker::ProcessTracker(ProcessTrackerOptions opts)
    : facts_(opts.facts ? opts.facts : NewProcFS()), now_(opts.now) {
  // A value from the configuration file, read later, takes precedence.
  config::SetDefault("ProcessHashEnabled", true);
  // Fixed parameters: creation cannot fail.
  processes_ = utils::NewCache(runtime::Context::Background(), ProcessesCacheConfig(opts)).value();
  hashes_ = utils::NewCache(runtime::Context::Background(), HashesCacheConfig(opts)).value();
  namespace_ = runtime::NewSha1Uuid(*runtime::Uuid::Parse(kProcessNamespaceRoot), opts.agent_id);
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

ProcessTracker::~ProcessTracker() {
  hashes_->Close();
  processes_->Close();
}

std::string ProcessTracker::ProcessGUID(int64_t pid, const std::string& start) const {
  return runtime::NewSha1Uuid(namespace_, start + "|" + std::to_string(pid)).ToString();
}

std::optional<utils::Hashes> ProcessTracker::ExecutableHashes(const std::string& path) {
  if (path.empty() || !config::GetBool("ProcessHashEnabled")) return std::nullopt;

  // The file's identity is taken first: a cached digest counts only for
  // the very file it was computed from, not for a later file at the path.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logging::Debug().Err(runtime::ErrnoError("stat " + path, errno)).Str("executable", path)
        .Msg("Cannot stat process executable for hashing");
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxExecutableHashSize) {
    logging::Warn().Str("executable", path).Int("size", st.st_size)
        .Msg("Process executable size exceeds the limit skipping hash computation");
    return std::nullopt;
  }
  const std::string identity = FileIdentity(st);

  if (auto cached = hashes_->Get(path); cached.ok()) {
    {
      std::lock_guard<std::mutex> lk(hash_memo_mu_);
      auto it = hash_memo_.find(path);
      if (it != hash_memo_.end() && it->second.entry == *cached) {
        const std::string_view entry = it->second.entry;
        if (entry.substr(0, entry.find('\n')) == identity) return it->second.hashes;
      }
    }
    std::string_view cached_identity;
    utils::Hashes h;
    if (auto err = SplitHashEntry(*cached, cached_identity, h)) {
      logging::Error().Err(err).Str("executable", path).Msg("Cannot deserialize cached process executable hashes");
      auto del = hashes_->Delete(path);
      if (del && !del.Is(utils::ErrEntryNotFound())) {
        logging::Error().Err(del).Str("executable", path).Msg("Cannot delete process executable hash cache entry");
      }
    } else {
      const bool same_file = cached_identity == identity;
      std::lock_guard<std::mutex> lk(hash_memo_mu_);
      if (hash_memo_.size() >= kMaxRemembered) hash_memo_.clear();
      hash_memo_.insert_or_assign(path, DecodedHashes{*cached, h});
      if (same_file) return h;
    }
  }

  struct stat opened {};
  auto hashes = utils::CalculateFileHashes(path, kMaxExecutableHashSize, &opened);
  if (!hashes.ok()) {
    logging::Debug().Err(hashes.error()).Str("Path", path).Msg("Error computing hashes");
    if (hashes.error().Is(utils::ErrFileTooLarge())) {
      logging::Warn().Str("executable", path).Int("size", opened.st_size)
          .Msg("Process executable size exceeds the limit skipping hash computation");
    } else {
      logging::Debug().Err(hashes.error()).Str("executable", path).Msg("Cannot compute process executable hashes");
    }
    return std::nullopt;
  }
  // The identity of what was actually read (the path may have been
  // swapped since the stat above); an excluded path is never opened.
  const std::string stored_identity = opened.st_ino != 0 ? FileIdentity(opened) : identity;
  if (auto bytes = utils::HashesSerialize(*hashes); bytes.ok()) {
    (void)hashes_->Set(path, EncodeHashEntry(stored_identity, *bytes));  // a failed store costs a re-read
  }
  return *hashes;
}

void ProcessTracker::Complete(ProcessInfo& record, const std::string& start) {
  record.GUID = ProcessGUID(record.PID, start);
  record.Timestamp = start;
  if (record.UniqueProcessKey.empty()) record.UniqueProcessKey = record.GUID;
  if (!record.Parent) record.Parent = std::make_unique<ProcessInfo>();
  record.Parent->Parent.reset();  // records never carry a grandparent
  record.Hashes = ExecutableHashes(record.Executable);
  if (!record.Parent->Hashes || record.Parent->Executable.empty() || !config::GetBool("ProcessHashEnabled")) {
    record.Parent->Hashes = ExecutableHashes(record.Parent->Executable);
  }
}

std::shared_ptr<const ProcessTracker::Decoded> ProcessTracker::Remembered(const std::string& key) {
  std::lock_guard<std::mutex> lk(memo_mu_);
  auto it = memo_.find(key);
  return it == memo_.end() ? nullptr : it->second;
}

void ProcessTracker::Remember(const std::string& key, std::shared_ptr<const Decoded> d) {
  std::lock_guard<std::mutex> lk(memo_mu_);
  if (memo_.size() >= kMaxRemembered && memo_.find(key) == memo_.end()) memo_.clear();
  memo_[key] = std::move(d);
}

void ProcessTracker::Forget(const std::string& key) {
  std::lock_guard<std::mutex> lk(memo_mu_);
  memo_.erase(key);
}

void ProcessTracker::Store(const ProcessInfo& record, bool under_pid) {
  // Not remembered decoded here: most records (short-lived processes) are
  // never read back, and those that are get remembered on their first read.
  std::string text = EncodeProcessInfo(record);
  if (under_pid) {
    if (auto err = processes_->Set(std::to_string(record.PID), text)) {
      logging::Warn().Err(err).Msg("Impossible to add process to cache");
    }
  }
  if (!record.UniqueProcessKey.empty()) (void)processes_->Set(record.UniqueProcessKey, text);
}

ProcessInfo ProcessTracker::RegisterNewProcess(ProcessInfo record, const std::string& start) {
  Complete(record, start);
  Store(record, true);
  return record;
}

ProcessInfo ProcessTracker::RegisterNewProcessWithUniqueProcessKey(ProcessInfo record, const std::string& start) {
  Complete(record, start);
  Store(record, false);
  return record;
}

std::optional<ProcessInfo> ProcessTracker::Lookup(const std::string& key) {
  auto text = processes_->Get(key);
  if (!text.ok()) return std::nullopt;
  if (auto d = Remembered(key); d && d->text == *text) return d->record;
  auto rec = DecodeProcessInfo(*text);
  if (!rec.ok()) return std::nullopt;  // an undecodable entry counts as missing
  Remember(key, std::make_shared<Decoded>(Decoded{std::move(*text), *rec}));
  return std::move(*rec);
}

std::optional<ProcessInfo> ProcessTracker::GetProcessInfo(int64_t pid, bool cache_only) {
  if (auto rec = Lookup(std::to_string(pid))) return rec;
  if (cache_only) return std::nullopt;

  if (auto err = facts_->Open(pid)) {
    logging::Debug().Err(err).Msg("Impossible to get process");
    return std::nullopt;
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

std::optional<ProcessInfo> ProcessTracker::GetProcessInfoFromUniqueKey(const std::string& key) { return Lookup(key); }

bool ProcessTracker::ProcessExists(int64_t pid) { return processes_->Get(std::to_string(pid)).ok(); }

void ProcessTracker::RemoveProcess(int64_t pid) {
  auto rec = Lookup(std::to_string(pid));
  if (!rec) return;
  const std::string key = std::to_string(pid);
  Forget(key);
  if (auto err = processes_->Delete(key)) {
    logging::Debug().Err(err).Msg("Impossible to remove process from cache");
  }
  if (!rec->UniqueProcessKey.empty()) {
    Forget(rec->UniqueProcessKey);
    (void)processes_->Delete(rec->UniqueProcessKey);
  }
}

void ProcessTracker::RemoveProcessWithUniqueProcessKey(const std::string& key) {
  Forget(key);
  (void)processes_->Delete(key);
}

ProcessTracker& GetProcessTracker() {
  // Never destroyed: audit handler threads may still use it while the
  // process exits.
  static ProcessTracker* tracker = [] {
    ProcessTrackerOptions o;
    o.agent_id = config::AgentID();
    return new ProcessTracker(std::move(o));
  }();
  return *tracker;
}

}  // namespace collectors
