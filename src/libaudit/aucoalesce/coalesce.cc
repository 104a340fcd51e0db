#include "libaudit/aucoalesce/coalesce.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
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

const std::string* Lookup(const StringMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// newEvent: the header of the leading record and the fields of the
// syscall record, sorted into ids, SELinux labels and data.
Event NewEvent(AuditMessage& lead, AuditMessage& sys) {
  Event e;
  e.Timestamp = lead.Timestamp;
  e.Sequence = lead.Sequence;
  e.Type = lead.RecordType;
  e.Category = GetAuditEventType(lead.RecordType);

  auto data = sys.Data();
  if (!data.ok()) {
    e.Warnings.push_back(data.error());
    return e;
  }
  const FieldMap& m = **data;
  auto result = m.Get("result");
  e.Result = result ? Str(*result) : "unknown";
  if (auto ses = m.Get("ses")) e.Session = Str(*ses);
  if (auto v = m.Get("auid")) e.Summary.Actor.Primary = Str(*v);
  if (auto v = m.Get("uid")) e.Summary.Actor.Secondary = Str(*v);
  for (auto tag : sys.Tags()) e.Tags.emplace_back(tag);

  e.Data.reserve(m.size() + 8);  // room for the other records' fields
  for (const auto& f : m) {
    if (f.key == "result" || f.key == "ses") continue;
    if (f.key.ends_with("uid") || f.key.ends_with("gid")) {
      e.User.IDs.insert_or_assign(Str(f.key), Str(f.value));
    } else if (f.key.starts_with("subj_")) {
      e.User.SELinux.insert_or_assign(Str(f.key.substr(5)), Str(f.value));
    } else {
      e.Data.insert_or_assign(Str(f.key), Str(f.value));
    }
  }
  return e;
}

void AddFieldsToData(Event& e, AuditMessage& msg) {
  auto data = msg.Data();
  if (!data.ok()) {
    e.Warnings.push_back(runtime::Error::WrapText(data.error(), "failed to parse message: " + data.error().message()));
    return;
  }
  for (const auto& f : **data) {
    auto [it, added] = e.Data.try_emplace(Str(f.key), Str(f.value));
    if (!added) {
      e.Warnings.push_back(
          runtime::Error::New("duplicate key (" + it->first + ") from " + msg.RecordType.String() + " message"));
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

void AddSockaddr(Event& e, AuditMessage& msg) {
  auto data = msg.Data();
  if (!data.ok()) {
    e.Warnings.push_back(
        runtime::Error::WrapText(data.error(), "failed to parse SOCKADDR message: " + data.error().message()));
    return;
  }
  const std::string* syscall = Lookup(e.Data, "syscall");
  if (!syscall) {
    e.Warnings.push_back(runtime::Error::New("failed to add SOCKADDR data because syscall is unknown"));
    return;
  }
  const std::string name = *syscall;  // Data changes below
  const FieldMap& m = **data;
  for (const auto& f : m) e.Data.insert_or_assign("socket_" + Str(f.key), Str(f.value));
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
// whole.
void AddExecve(Event& e, const std::vector<AuditMessage*>& records) {
  struct Arg {
    std::optional<std::string> whole;
    std::map<uint32_t, std::string> pieces;
  };
  std::map<uint32_t, Arg> args;
  std::optional<std::string> argc_text;
  for (AuditMessage* msg : records) {
    auto data = msg->Data();
    if (!data.ok()) {
      e.Warnings.push_back(
          runtime::Error::WrapText(data.error(), "failed to parse EXECVE message: " + data.error().message()));
      continue;
    }
    for (const auto& f : **data) {
      if (f.key == "argc") {
        if (!argc_text) argc_text = Str(f.value);
        continue;
      }
      uint32_t index = 0;
      int64_t piece = -1;
      if (!ParseArgKey(f.key, &index, &piece)) continue;
      Arg& a = args[index];
      if (piece < 0) {
        if (!a.whole) a.whole = Str(f.value);
      } else {
        a.pieces.try_emplace(static_cast<uint32_t>(piece), Str(f.value));
      }
    }
  }
  if (!argc_text) {
    e.Warnings.push_back(runtime::Error::New("argc key not found in EXECVE message"));
    return;
  }
  e.Data.insert_or_assign("argc", *argc_text);
  uint64_t argc = 0;
  if (!ParseUnsigned(*argc_text, 10, UINT32_MAX, &argc)) {
    auto cause = NumberError(*argc_text);
    e.Warnings.push_back(
        runtime::Error::WrapText(cause, "failed to convert argc='" + *argc_text + "' to number: " + cause.message()));
    return;
  }
  std::vector<std::string> list;
  list.reserve(std::min<uint64_t>(argc, args.size()));
  for (uint32_t i = 0; i < argc; ++i) {
    auto it = args.find(i);
    bool found = false;
    if (it != args.end()) {
      Arg& a = it->second;
      if (a.whole) {
        list.push_back(std::move(*a.whole));
        found = true;
      } else if (!a.pieces.empty() && a.pieces.begin()->first == 0 && a.pieces.rbegin()->first == a.pieces.size() - 1) {
        std::string joined;
        for (auto& [k, v] : a.pieces) joined += v;
        list.push_back(std::move(joined));
        found = true;
      }
    }
    if (!found) {
      e.Warnings.push_back(runtime::Error::New("failed to find arg a" + std::to_string(i)));
      return;
    }
  }
  e.Process.Args = std::move(list);
}

// The first candidate key found in Data, then in User.IDs.
const std::string* FindCandidate(const Event& e, const Strings& keys) {
  for (const auto& k : keys) {
    if (auto* v = Lookup(e.Data, k)) return v;
    if (auto* v = Lookup(e.User.IDs, k)) return v;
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

void SetFromCandidates(Event& e, const Strings& keys, std::string& target, const char* what) {
  if (keys.empty()) return;
  if (const std::string* v = FindCandidate(e, keys)) {
    target = *v;
    return;
  }
  e.Warnings.push_back(runtime::Error::New(std::string("failed to set ") + what + " using keys=" + KeyList(keys) +
                                           " because they were not found"));
}

runtime::Error SetFileObject(Event& e, int64_t path_index) {
  if (e.Paths.empty()) return runtime::Error::New("path message not found");
  int64_t n = static_cast<int64_t>(e.Paths.size());
  if (path_index < 0 || path_index >= n) path_index = 0;
  const StringMap* chosen = nullptr;
  for (int64_t i = path_index; i < n; ++i) {
    const std::string* nt = Lookup(e.Paths[static_cast<size_t>(i)], "nametype");
    if (!nt || (*nt != "PARENT" && *nt != "UNKNOWN")) {
      chosen = &e.Paths[static_cast<size_t>(i)];
      break;
    }
  }
  if (!chosen) chosen = &e.Paths[static_cast<size_t>(path_index)];
  const StringMap& p = *chosen;

  File& f = e.File.emplace();
  if (auto* v = Lookup(p, "name")) {
    e.Summary.Object.Primary = *v;
    f.Path = *v;
  }
  if (auto* v = Lookup(p, "inode")) f.Inode = *v;
  if (auto* v = Lookup(p, "rdev")) f.Device = *v;
  if (auto* v = Lookup(p, "mode")) {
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
  if (auto* v = Lookup(p, "ouid")) f.UID = *v;
  if (auto* v = Lookup(p, "ogid")) f.GID = *v;
  for (const auto& [k, v] : p) {
    if (k.starts_with("obj_")) f.SELinux.insert_or_assign(k.substr(4), v);
  }
  return {};
}

// Writes a value into an ECS entity: unset-like values mark the id unset,
// numbers are ids, anything else is a name.
void WriteEntity(ECSEntityData& d, const std::string& v) {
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

void ApplyNormalization(Event& e, const NormalizationTables& tables) {
  // How defaults to the executable, or to the command name for
  // interpreters, whose executable says little.
  if (auto* exe = Lookup(e.Data, "exe")) {
    e.Summary.How = *exe;
  } else if (auto* comm = Lookup(e.Data, "comm")) {
    e.Summary.How = *comm;
  }
  for (std::string_view prefix : {"/usr/bin/python", "/usr/bin/sh", "/usr/bin/bash", "/usr/bin/perl"}) {
    if (e.Summary.How.starts_with(prefix)) {
      if (auto* comm = Lookup(e.Data, "comm")) e.Summary.How = *comm;
      break;
    }
  }

  const Normalization* syscall_entry = nullptr;
  if (auto* sc = Lookup(e.Data, "syscall")) {
    syscall_entry = tables.Syscall(*sc);
    if (!syscall_entry) syscall_entry = tables.Syscall("*");
  }

  const Normalization* chosen = nullptr;
  if (e.Type == auparse::kTypeSyscall) {
    chosen = syscall_entry;
  } else {
    // A type without a table name never matches (its String form is
    // "UNKNOWN[n]", which no entry names).
    const auto& list = tables.RecordType(e.Type.String());
    if (list.size() == 1) {
      chosen = list.front();
    } else {
      for (const Normalization* n : list) {
        bool ok = true;
        for (const auto& f : n->HasFields) {
          if (!e.Data.contains(f)) {
            ok = false;
            break;
          }
        }
        if (ok) chosen = n;
      }
    }
  }
  if (!chosen) {
    e.Warnings.push_back(runtime::Error::New("no normalization found for event"));
    return;
  }

  e.ECS.Event.Kind = chosen->ECS.Kind;
  e.ECS.Event.Category = chosen->ECS.Category;
  e.ECS.Event.Type = chosen->ECS.Type;
  if (syscall_entry && syscall_entry != chosen) {
    e.ECS.Event.Category.insert(e.ECS.Event.Category.end(), syscall_entry->ECS.Category.begin(),
                                syscall_entry->ECS.Category.end());
    e.ECS.Event.Type.insert(e.ECS.Event.Type.end(), syscall_entry->ECS.Type.begin(), syscall_entry->ECS.Type.end());
    if (e.Result == "fail") e.ECS.Event.Outcome = "failure";
  }

  e.Summary.Action = chosen->Action;

  const std::string& what = chosen->Object.What;
  if (what == "file" || what == "filesystem") {
    e.Summary.Object.Type = what;
    if (!e.Paths.empty()) {
      if (auto err = SetFileObject(e, chosen->Object.PathIndex)) {
        e.Warnings.push_back(runtime::Error::WrapText(err, "failed to set file object: " + err.message()));
      }
    }
  } else if (what == "socket") {
    e.Summary.Object.Type = "socket";
    if (auto* v = Lookup(e.Data, "socket_addr")) {
      e.Summary.Object.Primary = *v;
    } else if (auto* p = Lookup(e.Data, "socket_path")) {
      e.Summary.Object.Primary = *p;
    }
    if (auto* v = Lookup(e.Data, "socket_port")) e.Summary.Object.Secondary = *v;
  } else {
    e.Summary.Object.Type = what;
  }

  SetFromCandidates(e, chosen->Subject.PrimaryFieldName, e.Summary.Actor.Primary, "subject primary");
  SetFromCandidates(e, chosen->Subject.SecondaryFieldName, e.Summary.Actor.Secondary, "subject secondary");
  SetFromCandidates(e, chosen->Object.PrimaryFieldName, e.Summary.Object.Primary, "object primary");
  SetFromCandidates(e, chosen->Object.SecondaryFieldName, e.Summary.Object.Secondary, "object secondary");
  SetFromCandidates(e, chosen->How, e.Summary.How, "how");

  if (!e.Source && !chosen->SourceIP.empty()) {
    bool found = false;
    for (const auto& k : chosen->SourceIP) {
      auto it = e.Data.find(k);
      if (it == e.Data.end()) continue;
      Address a;
      a.IP = std::move(it->second);
      e.Data.erase(it);
      e.Source = std::move(a);
      e.Net = Network{Direction::kIngress};
      found = true;
      break;
    }
    if (!found) {
      e.Warnings.push_back(runtime::Error::New("failed to set source IP using keys=" + KeyList(chosen->SourceIP) +
                                               " because they were not found"));
    }
  }

  for (const auto& m : chosen->ECS.Mappings) {
    std::string value;
    using K = ReadReference::Kind;
    switch (m.From.kind) {
      case K::kSubjectPrimary:
        value = e.Summary.Actor.Primary;
        break;
      case K::kSubjectSecondary:
        value = e.Summary.Actor.Secondary;
        break;
      case K::kObjectPrimary:
        value = e.Summary.Object.Primary;
        break;
      case K::kObjectSecondary:
        value = e.Summary.Object.Secondary;
        break;
      case K::kData:
        if (auto* v = Lookup(e.Data, m.From.key)) value = *v;
        break;
      case K::kUID:
        if (auto* v = Lookup(e.User.IDs, m.From.key)) value = *v;
        break;
    }
    switch (m.To) {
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
}

std::string Take(StringMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  std::string v = std::move(it->second);
  m.erase(it);
  return v;
}

}  // namespace

runtime::Result<Event> CoalesceMessages(const std::vector<std::unique_ptr<AuditMessage>>& in) {
  return CoalesceMessages(in, BuiltInTables());
}

runtime::Result<Event> CoalesceMessages(const std::vector<std::unique_ptr<AuditMessage>>& in,
                                        const NormalizationTables& tables) {
  std::vector<AuditMessage*> msgs;
  msgs.reserve(in.size());
  for (const auto& m : in) {
    if (m) msgs.push_back(m.get());
  }
  if (!msgs.empty() && msgs.back()->RecordType == auparse::kTypeEOE) msgs.pop_back();
  if (msgs.empty()) return runtime::Error::New("messages is empty");

  Event e;
  if (msgs.size() == 1) {
    e = NewEvent(*msgs[0], *msgs[0]);
  } else {
    AuditMessage* lead = msgs[0]->RecordType != auparse::kTypeSyscall ? msgs[0] : nullptr;
    AuditMessage* sys = nullptr;
    for (AuditMessage* m : msgs) {
      if (m->RecordType == auparse::kTypeSyscall) {
        sys = m;
        break;
      }
    }
    if (!sys) return runtime::Error::New("missing syscall message in compound event");
    e = NewEvent(lead ? *lead : *sys, *sys);

    std::vector<AuditMessage*> execve;
    for (AuditMessage* m : msgs) {
      switch (static_cast<uint16_t>(m->RecordType)) {
        case auparse::kTypeSyscall:
          e.Data.erase("items");
          break;
        case auparse::kTypePath: {
          auto data = m->Data();
          if (!data.ok()) {
            e.Warnings.push_back(
                runtime::Error::WrapText(data.error(), "failed to parse PATH message: " + data.error().message()));
            break;
          }
          StringMap p;
          p.reserve((*data)->size());
          for (const auto& f : **data) p.insert_or_assign(Str(f.key), Str(f.value));
          e.Paths.push_back(std::move(p));
          break;
        }
        case auparse::kTypeSockaddr:
          AddSockaddr(e, *m);
          break;
        case auparse::kTypeExecve:
          execve.push_back(m);
          break;
        default:
          AddFieldsToData(e, *m);
          break;
      }
    }
    if (!execve.empty()) AddExecve(e, execve);
  }

  ApplyNormalization(e, tables);

  e.Process.PID = Take(e.Data, "pid");
  e.Process.PPID = Take(e.Data, "ppid");
  e.Process.Title = Take(e.Data, "proctitle");
  e.Process.Name = Take(e.Data, "comm");
  e.Process.Exe = Take(e.Data, "exe");
  e.Process.CWD = Take(e.Data, "cwd");
  return e;
}

}  // namespace aucoalesce
