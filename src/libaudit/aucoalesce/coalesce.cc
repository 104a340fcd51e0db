#include "libaudit/aucoalesce/coalesce.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "libaudit/auparse/enrich.h"

namespace aucoalesce {

namespace {

using auparse::AuditMessage;
using auparse::FieldMap;
using auparse::ParseUnsigned;

runtime::Error NumberError(std::string_view text) {
  return runtime::Error::New("parsing \"" + std::string(text) + "\": invalid syntax");
}

std::string Str(std::string_view v) { return std::string(v); }

// Room for n items: on the stack up to kInline (what one event has), on
// the heap past that.
template <class T, size_t kInline>
class StackOrHeap {
 public:
  explicit StackOrHeap(size_t n) {
    if (n > kInline) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  StackOrHeap(const StackOrHeap&) = delete;  // data_ may point into this object
  StackOrHeap& operator=(const StackOrHeap&) = delete;
  T* data() { return data_; }

 private:
  T inline_[kInline];
  std::vector<T> heap_;
  T* data_ = inline_;
};

// A map of text views for the fields of one event while it is coalesced:
// keys and values point into the records' field maps (or the draft's
// arena), which outlive the coalescing. Entries are found by hash and
// written out sorted once at the end; a vector kept sorted on every insert
// moved half its entries per field. Up to kInline entries, the entries and
// their index live in the map itself (on the coalescing thread's stack).
template <size_t kInline>
class DraftMap {
 public:
  DraftMap() = default;
  DraftMap(const DraftMap&) = delete;  // entries_ and slots_ may point into this object
  DraftMap& operator=(const DraftMap&) = delete;

  const std::string_view* Get(std::string_view key) const {
    int i = Find(key, Hash(key));
    return i < 0 || !entries_[i].live ? nullptr : &entries_[i].value;
  }
  bool Contains(std::string_view key) const { return Get(key) != nullptr; }

  // Adds the entry or replaces the value of the key.
  void Assign(std::string_view key, std::string_view value) { Put(key, Hash(key), value, true); }
  // The same for a record's field, whose key is hashed already.
  void Assign(const FieldMap::Field& f) { Put(f.key, f.hash, f.value, true); }
  // Adds the field unless its key is present; false when it was.
  bool Emplace(const FieldMap::Field& f) { return Put(f.key, f.hash, f.value, false); }

  // Removes the entry; its value, if it was there.
  std::optional<std::string_view> Take(std::string_view key) {
    int i = Find(key, Hash(key));
    if (i < 0 || !entries_[i].live) return std::nullopt;
    entries_[i].live = false;
    return entries_[i].value;
  }
  // Only the removal matters, not the value.
  void Erase(std::string_view key) { (void)Take(key); }

  // An owning copy, ordered by key. Ends the draft: its entries are sorted
  // in place.
  StringMap TakeSorted() {
    Entry* end = std::remove_if(entries_, entries_ + size_, [](const Entry& e) { return !e.live; });
    std::sort(entries_, end, [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<StringMap::value_type> out;
    out.reserve(static_cast<size_t>(end - entries_));
    for (const Entry* e = entries_; e != end; ++e) out.emplace_back(std::string(e->key), std::string(e->value));
    size_ = 0;
    Rehash(0);
    return StringMap::FromSorted(std::move(out));
  }

 private:
  struct Entry {
    std::string_view key;
    std::string_view value;
    uint32_t hash;
    bool live;  // false once taken; the slot stays for a later Put
  };
  static constexpr size_t kInlineSlots = 2 * kInline;

  static uint32_t Hash(std::string_view k) { return auparse::KeyHash(k); }

  int Find(std::string_view key, uint32_t hash) const {
    return auparse::keyindex::Find(slots_, nslots_, entries_, key, hash);
  }

  bool Put(std::string_view key, uint32_t hash, std::string_view value, bool replace) {
    if (int i = Find(key, hash); i >= 0) {
      Entry& e = entries_[i];
      if (e.live && !replace) return false;
      e.value = value;
      e.live = true;
      return true;
    }
    if (size_ == capacity_) Grow();
    entries_[size_++] = Entry{key, value, hash, true};
    if (size_ * 2 > nslots_) {
      Rehash(size_ * 2);
    } else {
      Slot(hash, static_cast<uint32_t>(size_));
    }
    return true;
  }

  void Grow() {
    std::vector<Entry> bigger(capacity_ * 2);
    std::copy(entries_, entries_ + size_, bigger.begin());
    heap_entries_ = std::move(bigger);
    entries_ = heap_entries_.data();
    capacity_ = heap_entries_.size();
  }

  void Slot(uint32_t hash, uint32_t at) { auparse::keyindex::Insert(slots_, nslots_, hash, at); }

  void Rehash(size_t want) {
    if (want <= kInlineSlots) {
      slots_ = inline_slots_;
      nslots_ = kInlineSlots;
      heap_slots_.clear();
    } else {
      size_t n = kInlineSlots;
      while (n < want) n <<= 1;
      heap_slots_.assign(n, 0);
      slots_ = heap_slots_.data();
      nslots_ = n;
    }
    std::fill(slots_, slots_ + nslots_, 0u);
    for (size_t i = 0; i < size_; ++i) Slot(entries_[i].hash, static_cast<uint32_t>(i + 1));
  }

  Entry inline_entries_[kInline];
  std::vector<Entry> heap_entries_;
  Entry* entries_ = inline_entries_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
  uint32_t inline_slots_[kInlineSlots] = {};  // entry index + 1; 0 is a free slot
  std::vector<uint32_t> heap_slots_;
  uint32_t* slots_ = inline_slots_;
  size_t nslots_ = kInlineSlots;
};

// What coalescing builds as views before the event takes owning copies.
// The inline sizes hold what a syscall event has: a SYSCALL record's 20
// or so data fields plus its companions', its nine ids, five label parts.
struct Draft {
  DraftMap<64> data;    // becomes Event::Data
  DraftMap<16> ids;     // becomes User.IDs
  DraftMap<8> selinux;  // becomes User.SELinux
  std::vector<const FieldMap*> paths;
  auparse::TextArena arena;  // keys made here ("socket_" + key)
};

// The fields of a record whose key starts with prefix, the prefix cut,
// ordered by key (keys of a field map are unique).
StringMap SortedCopy(const FieldMap& m, std::string_view prefix = {}) {
  StackOrHeap<const FieldMap::Field*, 48> room(m.size());  // a PATH record has about 15
  const FieldMap::Field** fields = room.data();
  size_t n = 0;
  for (const auto& f : m) {
    if (f.key.starts_with(prefix)) fields[n++] = &f;
  }
  std::sort(fields, fields + n, [](const FieldMap::Field* a, const FieldMap::Field* b) { return a->key < b->key; });
  std::vector<StringMap::value_type> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back(std::string(fields[i]->key.substr(prefix.size())), std::string(fields[i]->value));
  }
  return StringMap::FromSorted(std::move(out));
}

// newEvent: the header of the leading record and the fields of the
// syscall record, sorted into ids, SELinux labels and data.
void NewEvent(Event& e, AuditMessage& lead, AuditMessage& sys, Draft& d) {
  e.Timestamp = lead.Timestamp;
  e.Sequence = lead.Sequence;
  e.Type = lead.RecordType;
  e.Category = GetAuditEventType(lead.RecordType);

  auto data = sys.Data();
  if (!data.ok()) {
    e.Warnings.push_back(data.error());
    return;
  }
  const FieldMap& m = **data;
  auto result = m.Get("result");
  e.Result = result ? Str(*result) : "unknown";
  if (auto ses = m.Get("ses")) e.Session = Str(*ses);
  if (auto v = m.Get("auid")) e.Summary.Actor.Primary = Str(*v);
  if (auto v = m.Get("uid")) e.Summary.Actor.Secondary = Str(*v);
  for (auto tag : sys.Tags()) e.Tags.emplace_back(tag);

  for (const auto& f : m) {
    if (f.key == "result" || f.key == "ses") continue;
    if (f.key.ends_with("uid") || f.key.ends_with("gid")) {
      d.ids.Assign(f);
    } else if (f.key.starts_with("subj_")) {
      d.selinux.Assign(f.key.substr(5), f.value);
    } else {
      d.data.Assign(f);
    }
  }
}

void AddFieldsToData(Event& e, Draft& d, AuditMessage& msg) {
  auto data = msg.Data();
  if (!data.ok()) {
    e.Warnings.push_back(runtime::Error::WrapText(data.error(), "failed to parse message: " + data.error().message()));
    return;
  }
  for (const auto& f : **data) {
    if (!d.data.Emplace(f)) {
      e.Warnings.push_back(
          runtime::Error::New("duplicate key (" + Str(f.key) + ") from " + msg.RecordType.String() + " message"));
    }
  }
}

std::optional<Address> AddressOf(const FieldMap& m) {
  Address a;
  if (auto v = m.Get("addr")) a.IP = Str(*v);
  if (auto v = m.Get("port")) a.Port = Str(*v);
  if (auto v = m.Get("path")) a.Path = Str(*v);
  if (a.IP.empty() && a.Port.empty() && a.Path.empty()) return std::nullopt;
  return a;
}

void AddSockaddr(Event& e, Draft& d, AuditMessage& msg) {
  auto data = msg.Data();
  if (!data.ok()) {
    e.Warnings.push_back(
        runtime::Error::WrapText(data.error(), "failed to parse SOCKADDR message: " + data.error().message()));
    return;
  }
  const std::string_view* syscall = d.data.Get("syscall");
  if (!syscall) {
    e.Warnings.push_back(runtime::Error::New("failed to add SOCKADDR data because syscall is unknown"));
    return;
  }
  const std::string_view name = *syscall;  // a view into a record: stays valid as the data change
  const FieldMap& m = **data;
  constexpr std::string_view kPrefix = "socket_";
  for (const auto& f : m) {
    char* key = d.arena.Alloc(kPrefix.size() + f.key.size());
    std::memcpy(key, kPrefix.data(), kPrefix.size());
    std::memcpy(key + kPrefix.size(), f.key.data(), f.key.size());
    d.data.Assign(std::string_view(key, kPrefix.size() + f.key.size()), f.value);
  }
  if (name == "accept" || name == "accept4" || name == "recvfrom" || name == "recvmsg") {
    e.Source = AddressOf(m);
    e.Net = Network{Direction::kIngress};
  } else if (name == "connect" || name == "sendto" || name == "sendmsg") {
    e.Dest = AddressOf(m);
    e.Net = Network{Direction::kEgress};
  }
}

// An EXECVE argument key: aN, or aN[k] (a piece of a split argument).
bool ParseArgKey(std::string_view k, uint32_t* index, int64_t* piece) {
  if (k.size() < 2 || k[0] != 'a') return false;
  size_t i = 1;
  while (i < k.size() && k[i] >= '0' && k[i] <= '9') ++i;
  uint64_t n = 0;
  if (!ParseUnsigned(k.substr(1, i - 1), 10, UINT32_MAX, &n)) return false;
  *index = static_cast<uint32_t>(n);
  std::string_view rest = k.substr(i);
  if (rest.empty()) {
    *piece = -1;
    return true;
  }
  if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') return false;
  uint64_t p = 0;
  if (!ParseUnsigned(rest.substr(1, rest.size() - 2), 10, UINT32_MAX, &p)) return false;
  *piece = static_cast<int64_t>(p);
  return true;
}

// The arguments of every EXECVE record of the event, read together: a long
// argument list spans several records (only the first carries argc), and
// an argument the kernel split into pieces (aN_len, aN[0], aN[1], ...) may
// continue in the next record. Joining them first keeps the command line
// whole. Where a key comes twice, the first one counts.
void AddExecve(Event& e, Draft& d, std::span<AuditMessage* const> msgs) {
  struct Part {
    uint32_t index;
    int64_t piece;   // -1: the whole argument
    uint32_t order;  // of appearance
    std::string_view value;
  };
  std::vector<Part> parts;
  std::optional<std::string_view> argc_text;
  for (AuditMessage* msg : msgs) {
    if (msg->RecordType != auparse::kTypeExecve) continue;
    auto data = msg->Data();
    if (!data.ok()) {
      e.Warnings.push_back(
          runtime::Error::WrapText(data.error(), "failed to parse EXECVE message: " + data.error().message()));
      continue;
    }
    if (parts.empty()) parts.reserve((*data)->size());
    for (const auto& f : **data) {
      if (f.key == "argc") {
        if (!argc_text) argc_text = f.value;
        continue;
      }
      Part p{0, -1, static_cast<uint32_t>(parts.size()), f.value};
      if (ParseArgKey(f.key, &p.index, &p.piece)) parts.push_back(p);
    }
  }
  if (!argc_text) {
    e.Warnings.push_back(runtime::Error::New("argc key not found in EXECVE message"));
    return;
  }
  d.data.Assign("argc", *argc_text);
  uint64_t argc = 0;
  if (!ParseUnsigned(*argc_text, 10, UINT32_MAX, &argc)) {
    auto cause = NumberError(*argc_text);
    e.Warnings.push_back(runtime::Error::WrapText(
        cause, "failed to convert argc='" + Str(*argc_text) + "' to number: " + cause.message()));
    return;
  }
  // Whole arguments sort before their pieces, and the first of equal keys
  // first.
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    if (a.index != b.index) return a.index < b.index;
    return a.piece != b.piece ? a.piece < b.piece : a.order < b.order;
  });
  std::vector<std::string> list;
  list.reserve(std::min<uint64_t>(argc, parts.size()));
  size_t at = 0;
  for (uint32_t i = 0; i < argc; ++i) {
    while (at < parts.size() && parts[at].index < i) ++at;
    bool found = false;
    if (at < parts.size() && parts[at].index == i) {
      if (parts[at].piece < 0) {
        list.emplace_back(parts[at].value);
        found = true;
      } else {
        // The pieces must be 0..n-1: count the distinct numbers.
        int64_t distinct = 0, last = -1;
        size_t total = 0, end = at;
        for (; end < parts.size() && parts[end].index == i; ++end) {
          if (parts[end].piece == last) continue;
          last = parts[end].piece;
          ++distinct;
          total += parts[end].value.size();
        }
        if (parts[at].piece == 0 && last == distinct - 1) {
          std::string joined;
          joined.reserve(total);
          last = -1;
          for (size_t k = at; k < end; ++k) {
            if (parts[k].piece == last) continue;
            last = parts[k].piece;
            joined.append(parts[k].value);
          }
          list.push_back(std::move(joined));
          found = true;
        }
      }
    }
    if (!found) {
      e.Warnings.push_back(runtime::Error::New("failed to find arg a" + std::to_string(i)));
      return;
    }
  }
  e.Process.Args = std::move(list);
}

// The first candidate key found in the data, then in the ids.
const std::string_view* FindCandidate(const Draft& d, const Strings& keys) {
  for (const auto& k : keys) {
    if (auto* v = d.data.Get(k)) return v;
    if (auto* v = d.ids.Get(k)) return v;
  }
  return nullptr;
}

std::string KeyList(const Strings& keys) {
  std::string s = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ' ';
    s += keys[i];
  }
  return s + "]";
}

void SetFromCandidates(Event& e, const Draft& d, const Strings& keys, std::string& target, const char* what) {
  if (keys.empty()) return;
  if (const std::string_view* v = FindCandidate(d, keys)) {
    target = *v;
    return;
  }
  e.Warnings.push_back(runtime::Error::New(std::string("failed to set ") + what + " using keys=" + KeyList(keys) +
                                           " because they were not found"));
}

runtime::Error SetFileObject(Event& e, const Draft& d, int64_t path_index) {
  if (d.paths.empty()) return runtime::Error::New("path message not found");
  int64_t n = static_cast<int64_t>(d.paths.size());
  if (path_index < 0 || path_index >= n) path_index = 0;
  const FieldMap* chosen = nullptr;
  for (int64_t i = path_index; i < n; ++i) {
    auto nt = d.paths[static_cast<size_t>(i)]->Get("nametype");
    if (!nt || (*nt != "PARENT" && *nt != "UNKNOWN")) {
      chosen = d.paths[static_cast<size_t>(i)];
      break;
    }
  }
  if (!chosen) chosen = d.paths[static_cast<size_t>(path_index)];
  const FieldMap& p = *chosen;

  File& f = e.File.emplace();
  if (auto v = p.Get("name")) {
    e.Summary.Object.Primary = *v;
    f.Path = *v;
  }
  if (auto v = p.Get("inode")) f.Inode = *v;
  if (auto v = p.Get("rdev")) f.Device = *v;
  if (auto v = p.Get("mode")) {
    uint64_t mode = 0;
    if (!ParseUnsigned(*v, 8, UINT64_MAX, &mode)) {
      auto cause = NumberError(*v);
      return runtime::Error::WrapText(cause, "failed to parse file mode: " + cause.message());
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    f.Mode = buf;
    switch (mode & 0170000) {
      case 0100000:
        e.Summary.Object.Type = "file";
        break;
      case 0040000:
        e.Summary.Object.Type = "directory";
        break;
      case 0020000:
        e.Summary.Object.Type = "character-device";
        break;
      case 0060000:
        e.Summary.Object.Type = "block-device";
        break;
      case 0010000:
        e.Summary.Object.Type = "named-pipe";
        break;
      case 0120000:
        e.Summary.Object.Type = "symlink";
        break;
      case 0140000:
        e.Summary.Object.Type = "socket";
        break;
      default:
        break;
    }
  }
  if (auto v = p.Get("ouid")) f.UID = *v;
  if (auto v = p.Get("ogid")) f.GID = *v;
  f.SELinux = SortedCopy(p, "obj_");
  return {};
}

// Writes a value into an ECS entity: unset-like values mark the id unset,
// numbers are ids, anything else is a name.
void WriteEntity(ECSEntityData& d, std::string_view v) {
  if (v.empty() || v == "unset" || v == "4294967295" || v == "-1") {
    d.Name.clear();
    d.ID = "unset";
    return;
  }
  uint64_t n = 0;
  if (ParseUnsigned(v, 10, UINT64_MAX, &n)) {
    d.ID = v;
  } else {
    d.Name = v;
  }
}

// How defaults to the executable, or to the command name for interpreters,
// whose executable says little.
void SetDefaultHow(Event& e, const Draft& d) {
  if (auto* exe = d.data.Get("exe")) {
    e.Summary.How = *exe;
  } else if (auto* comm = d.data.Get("comm")) {
    e.Summary.How = *comm;
  }
  for (std::string_view prefix : {"/usr/bin/python", "/usr/bin/sh", "/usr/bin/bash", "/usr/bin/perl"}) {
    if (e.Summary.How.starts_with(prefix)) {
      if (auto* comm = d.data.Get("comm")) e.Summary.How = *comm;
      break;
    }
  }
}

// The entry of the event's syscall ("*" for one without its own), null for
// an event without a syscall.
const Normalization* SyscallEntry(const Draft& d, const NormalizationTables& tables) {
  const Normalization* entry = nullptr;
  if (auto* sc = d.data.Get("syscall")) {
    entry = tables.Syscall(*sc);
    if (!entry) entry = tables.Syscall("*");
  }
  return entry;
}

// The entry that describes the event: its syscall's for a syscall event,
// else the last of its record type's entries whose fields it all has (the
// only one without a check).
const Normalization* ChooseNormalization(const Event& e, const Draft& d, const NormalizationTables& tables,
                                         const Normalization* syscall_entry) {
  if (e.Type == auparse::kTypeSyscall) return syscall_entry;
  // A type without a table name never matches (its String form is
  // "UNKNOWN[n]", which no entry names).
  const auto& list = tables.RecordType(e.Type.String());
  if (list.size() == 1) return list.front();
  const Normalization* chosen = nullptr;
  for (const Normalization* n : list) {
    bool ok = true;
    for (const auto& f : n->HasFields) {
      if (!d.data.Contains(f)) {
        ok = false;
        break;
      }
    }
    if (ok) chosen = n;
  }
  return chosen;
}

void SetCategorization(Event& e, const Normalization& chosen, const Normalization* syscall_entry) {
  e.ECS.Event.Kind = chosen.ECS.Kind;
  e.ECS.Event.Category = chosen.ECS.Category;
  e.ECS.Event.Type = chosen.ECS.Type;
  if (syscall_entry && syscall_entry != &chosen) {
    e.ECS.Event.Category.insert(e.ECS.Event.Category.end(), syscall_entry->ECS.Category.begin(),
                                syscall_entry->ECS.Category.end());
    e.ECS.Event.Type.insert(e.ECS.Event.Type.end(), syscall_entry->ECS.Type.begin(), syscall_entry->ECS.Type.end());
    if (e.Result == "fail") e.ECS.Event.Outcome = "failure";
  }
}

void SetObject(Event& e, Draft& d, const Normalization& chosen) {
  const std::string& what = chosen.Object.What;
  if (what == "file" || what == "filesystem") {
    e.Summary.Object.Type = what;
    if (!d.paths.empty()) {
      if (auto err = SetFileObject(e, d, chosen.Object.PathIndex)) {
        e.Warnings.push_back(runtime::Error::WrapText(err, "failed to set file object: " + err.message()));
      }
    }
  } else if (what == "socket") {
    e.Summary.Object.Type = "socket";
    if (auto* v = d.data.Get("socket_addr")) {
      e.Summary.Object.Primary = *v;
    } else if (auto* p = d.data.Get("socket_path")) {
      e.Summary.Object.Primary = *p;
    }
    if (auto* v = d.data.Get("socket_port")) e.Summary.Object.Secondary = *v;
  } else {
    e.Summary.Object.Type = what;
  }
}

// The first of the entry's source IP fields the event has, taken out of its
// data; an event with a source already keeps it.
void SetSourceIP(Event& e, Draft& d, const Normalization& chosen) {
  if (e.Source || chosen.SourceIP.empty()) return;
  for (const auto& k : chosen.SourceIP) {
    auto ip = d.data.Take(k);
    if (!ip) continue;
    Address a;
    a.IP = *ip;
    e.Source = std::move(a);
    e.Net = Network{Direction::kIngress};
    return;
  }
  e.Warnings.push_back(runtime::Error::New("failed to set source IP using keys=" + KeyList(chosen.SourceIP) +
                                           " because they were not found"));
}

std::string_view ReadMapped(const Event& e, const Draft& d, const ReadReference& from) {
  using K = ReadReference::Kind;
  switch (from.kind) {
    case K::kSubjectPrimary:
      return e.Summary.Actor.Primary;
    case K::kSubjectSecondary:
      return e.Summary.Actor.Secondary;
    case K::kObjectPrimary:
      return e.Summary.Object.Primary;
    case K::kObjectSecondary:
      return e.Summary.Object.Secondary;
    case K::kData:
      if (auto* v = d.data.Get(from.key)) return *v;
      break;
    case K::kUID:
      if (auto* v = d.ids.Get(from.key)) return *v;
      break;
  }
  return {};
}

void WriteMapped(Event& e, WriteReference to, std::string_view value) {
  switch (to) {
    case WriteReference::kUser:
      WriteEntity(e.ECS.User, value);
      break;
    case WriteReference::kUserEffective:
      WriteEntity(e.ECS.User.Effective, value);
      break;
    case WriteReference::kUserTarget:
      WriteEntity(e.ECS.User.Target, value);
      break;
    case WriteReference::kUserChanges:
      WriteEntity(e.ECS.User.Changes, value);
      break;
    case WriteReference::kGroup:
      WriteEntity(e.ECS.Group, value);
      break;
  }
}

void ApplyNormalization(Event& e, Draft& d, const NormalizationTables& tables) {
  SetDefaultHow(e, d);
  const Normalization* syscall_entry = SyscallEntry(d, tables);
  const Normalization* chosen = ChooseNormalization(e, d, tables, syscall_entry);
  if (!chosen) {
    e.Warnings.push_back(runtime::Error::New("no normalization found for event"));
    return;
  }
  SetCategorization(e, *chosen, syscall_entry);
  e.Summary.Action = chosen->Action;
  SetObject(e, d, *chosen);

  SetFromCandidates(e, d, chosen->Subject.PrimaryFieldName, e.Summary.Actor.Primary, "subject primary");
  SetFromCandidates(e, d, chosen->Subject.SecondaryFieldName, e.Summary.Actor.Secondary, "subject secondary");
  SetFromCandidates(e, d, chosen->Object.PrimaryFieldName, e.Summary.Object.Primary, "object primary");
  SetFromCandidates(e, d, chosen->Object.SecondaryFieldName, e.Summary.Object.Secondary, "object secondary");
  SetFromCandidates(e, d, chosen->How, e.Summary.How, "how");

  SetSourceIP(e, d, *chosen);
  for (const auto& m : chosen->ECS.Mappings) WriteMapped(e, m.To, ReadMapped(e, d, m.From));
}

template <size_t N>
std::string Take(DraftMap<N>& m, std::string_view key) {
  auto v = m.Take(key);
  return v ? Str(*v) : std::string();
}

}  // namespace

runtime::Result<Event> CoalesceMessages(const std::vector<std::unique_ptr<AuditMessage>>& in) {
  return CoalesceMessages(in, BuiltInTables());
}

runtime::Result<Event> CoalesceMessages(const std::vector<std::unique_ptr<AuditMessage>>& in,
                                        const NormalizationTables& tables) {
  // The records that take part, in order; an event has a handful.
  StackOrHeap<AuditMessage*, 16> room(in.size());
  AuditMessage** list = room.data();
  size_t count = 0;
  for (const auto& m : in) {
    if (m) list[count++] = m.get();
  }
  if (count > 0 && list[count - 1]->RecordType == auparse::kTypeEOE) --count;
  if (count == 0) return runtime::Error::New("messages is empty");
  const std::span<AuditMessage* const> msgs(list, count);

  AuditMessage* lead = msgs[0];
  AuditMessage* sys = msgs[0];
  if (msgs.size() > 1) {
    sys = nullptr;
    for (AuditMessage* m : msgs) {
      if (m->RecordType == auparse::kTypeSyscall) {
        sys = m;
        break;
      }
    }
    if (!sys) return runtime::Error::New("missing syscall message in compound event");
    if (lead->RecordType == auparse::kTypeSyscall) lead = sys;
  }

  // The event is built where the result holds it: it is large, and every
  // move of it copies the inline buffers of its many texts.
  runtime::Result<Event> result{Event{}};
  Event& e = *result;
  // Views into the records' field maps until the end: the records outlive
  // this call.
  Draft d;
  NewEvent(e, *lead, *sys, d);
  if (msgs.size() > 1) {
    bool execve = false;
    for (AuditMessage* m : msgs) {
      switch (static_cast<uint16_t>(m->RecordType)) {
        case auparse::kTypeSyscall:
          d.data.Erase("items");
          break;
        case auparse::kTypePath: {
          auto data = m->Data();
          if (!data.ok()) {
            e.Warnings.push_back(
                runtime::Error::WrapText(data.error(), "failed to parse PATH message: " + data.error().message()));
            break;
          }
          d.paths.push_back(*data);
          break;
        }
        case auparse::kTypeSockaddr:
          AddSockaddr(e, d, *m);
          break;
        case auparse::kTypeExecve:
          execve = true;
          break;
        default:
          AddFieldsToData(e, d, *m);
          break;
      }
    }
    if (execve) AddExecve(e, d, msgs);
  }

  ApplyNormalization(e, d, tables);

  e.Process.PID = Take(d.data, "pid");
  e.Process.PPID = Take(d.data, "ppid");
  e.Process.Title = Take(d.data, "proctitle");
  e.Process.Name = Take(d.data, "comm");
  e.Process.Exe = Take(d.data, "exe");
  e.Process.CWD = Take(d.data, "cwd");

  e.Data = d.data.TakeSorted();
  e.User.IDs = d.ids.TakeSorted();
  e.User.SELinux = d.selinux.TakeSorted();
  e.Paths.reserve(d.paths.size());
  for (const FieldMap* p : d.paths) e.Paths.push_back(SortedCopy(*p));
  return result;
}

}  // namespace aucoalesce
