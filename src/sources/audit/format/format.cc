#include "sources/audit/format/format.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "kit/text/time.h"
#include "platform/utils/convert.h"
#include "sources/audit/format/paths.h"
#include "sources/audit/format/shellwords.h"

namespace audit {

namespace {

using aucoalesce::StringMap;

// The pool hands out the records below already allocated; make sure of it
// so a change there cannot turn into a null dereference here.
template <class T>
T& Ensure(std::unique_ptr<T>& p) {
  if (!p) p = std::make_unique<T>();
  return *p;
}

bool Has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

const std::string* Lookup(const StringMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string Timestamp(const aucoalesce::Event& a) {
  return text::FormatRfc3339Nano(std::chrono::time_point_cast<std::chrono::system_clock::duration>(a.Timestamp));
}

bool ParseHex(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Appends a type once: a creat or mkdir entry already says "creation".
void AddType(event::ECSEvent& e, const char* type) {
  auto& types = Ensure(e.Event).Type;
  if (!Has(types, type)) types.push_back(type);
}

void addSummaryInformation(event::ECSEvent& e, const aucoalesce::Event& a) {
  const auto& obj = a.Summary.Object;
  if (obj.Type == "process") {
    auto& p = Ensure(e.Process);
    p.CommandLine = obj.Primary;
    auto words = SplitShellWords(obj.Primary);
    if (words.ok() && !words->empty()) {
      const std::string& first = words->front();
      p.Executable = first;
      size_t slash = first.rfind('/');
      p.Name = slash == std::string::npos ? first : first.substr(slash + 1);
      p.Args = std::move(words.value());
    }
  } else if (obj.Type == "service") {
    Ensure(e.Action).Properties.insert_or_assign("ServiceName", json::Value(obj.Primary));
  }
}

// Open calls carry their flags in a1 (open) or a2 (openat): opening for
// writing is a change, anything else an access.
void fileModified(event::ECSEvent& e, const aucoalesce::Event& a) {
  const std::string* sc = Lookup(a.Data, "syscall");
  if (!sc || (*sc != "open" && *sc != "openat")) return;
  const std::string* arg = Lookup(a.Data, *sc == "open" ? "a1" : "a2");
  uint64_t flags = 0;
  if (!arg || !ParseHex(*arg, &flags)) return;
  constexpr uint64_t kWriteOnly = 1, kReadWrite = 2;
  AddType(e, (flags & (kWriteOnly | kReadWrite)) != 0 ? "change" : "access");
}

void fileCreated(event::ECSEvent& e, const aucoalesce::Event& a) {
  for (const auto& p : a.Paths) {
    const std::string* nt = Lookup(p, "nametype");
    if (nt && *nt == "CREATE") {
      Ensure(e.File).Created = Timestamp(a);
      AddType(e, "creation");
      Ensure(e.Event).Code = kCodeFileCreation;
      return;
    }
  }
}

void fileRemoved(event::ECSEvent& e) {
  auto& ev = Ensure(e.Event);
  if (ev.Action == "deleted") ev.Code = kCodeFileDeletion;
}

// "info" says nothing once a more precise type is there.
void fileClean(event::ECSEvent& e) {
  auto& types = Ensure(e.Event).Type;
  if (types.size() <= 1 || !Has(types, "info")) return;
  if (!Has(types, "change") && !Has(types, "access") && !Has(types, "creation")) return;
  types.erase(std::remove(types.begin(), types.end(), "info"), types.end());
}

void addFile(event::ECSEvent& e, const aucoalesce::Event& a) {
  if (!a.File || !Has(Ensure(e.Event).Category, "file")) return;
  const auto& af = *a.File;
  auto& f = Ensure(e.File);
  if (!af.Path.empty()) {
    std::string path = af.Path;
    if (path.front() != '/') path = ResolveFullPath(a, path);
    f.Path = path;
    f.Name = BasePath(path);
    f.Directory = DirPath(path);
  }
  f.Owner = af.Owner;
  f.Group = af.Group;
  f.Mode = af.Mode;
  f.Device = af.Device;
  f.Inode = af.Inode;
  if (!af.UID.empty()) f.UID = utils::AsUInt(af.UID);
  if (!af.GID.empty()) f.GID = utils::AsUInt(af.GID);
  fileCreated(e, a);
  fileModified(e, a);
  fileRemoved(e);
  fileClean(e);
}

void addProcess(event::ECSEvent& e, const aucoalesce::Event& a) {
  const auto& ap = a.Process;
  if (ap.IsEmpty()) return;
  auto& p = Ensure(e.Process);
  if (!ap.PID.empty()) p.Pid = utils::AsInt(ap.PID);
  if (!ap.PPID.empty()) Ensure(p.Parent).Pid = utils::AsInt(ap.PPID);
  if (!ap.Title.empty()) p.CommandLine = ap.Title;
  if (!ap.Name.empty()) p.Name = ap.Name;
  if (!ap.Exe.empty()) p.Executable = ap.Exe;
  if (!ap.CWD.empty()) p.WorkingDirectory = ap.CWD;
  if (Ensure(e.Event).Action == "executed" && !ap.Args.empty()) {
    // The program's own arguments are the command line of a program start:
    // the kernel's process title is cut to a fixed length, and it is
    // noted once per task, so after an exec it can still be the previous
    // program's. Joined in place: the pooled text keeps its memory.
    size_t length = ap.Args.size() - 1;
    for (const auto& arg : ap.Args) length += arg.size();
    p.CommandLine.clear();
    p.CommandLine.reserve(length);
    for (size_t i = 0; i < ap.Args.size(); ++i) {
      if (i) p.CommandLine += ' ';
      p.CommandLine += ap.Args[i];
    }
  }
}

// Applies one identity hint as a pair: the name set is always the one of the
// ID beside it (a hint naming user 1001 must not keep the name "root" of
// the uid it replaces). An unset audit ID says only that no login user is
// known, so it leaves the identity already there; so does an empty hint.
void applyIdentityHint(std::string& id, std::string& name, const aucoalesce::ECSEntityData& hint) {
  if (hint.ID == "unset") return;
  if (hint.ID.empty() && hint.Name.empty()) return;
  id = hint.ID;
  name = hint.Name;
}

void updateUserWithECSInformations(event::UserFields& u, const aucoalesce::Event& a) {
  const auto& hint = a.ECS.User;
  auto& eff = Ensure(u.Effective);
  applyIdentityHint(u.ID, u.Name, hint);
  applyIdentityHint(eff.ID, eff.Name, hint.Effective);
}

// An effective identity equal to the real one says nothing. Only a set
// value counts as equal: two unknown names must not hide an effective id
// that differs from the real one.
void cleanUserOfRedundantInformations(event::UserFields& u) {
  auto same = [](const std::string& x, const std::string& y) { return !x.empty() && x == y; };
  auto& eff = Ensure(u.Effective);
  if (same(eff.ID, u.ID) || same(eff.Name, u.Name)) {
    eff.ID.clear();
    eff.Name.clear();
  }
  auto& g = Ensure(u.Group);
  auto& eg = Ensure(eff.Group);
  if (same(g.ID, eg.ID) || same(g.Name, eg.Name)) {
    eg.ID.clear();
    eg.Name.clear();
  }
}

void addUser(event::ECSEvent& e, const aucoalesce::Event& a) {
  auto& u = Ensure(e.User);
  auto& g = Ensure(u.Group);
  auto& eff = Ensure(u.Effective);
  auto& eg = Ensure(eff.Group);
  for (const auto& [k, v] : a.User.IDs) {
    if (v == "unset") continue;
    if (k == "uid") {
      u.ID = v;
    } else if (k == "gid") {
      g.ID = v;
    } else if (k == "euid") {
      eff.ID = v;
    } else if (k == "egid") {
      eg.ID = v;
    }
  }
  for (const auto& [k, v] : a.User.Names) {
    if (k == "uid") {
      u.Name = v;
    } else if (k == "gid") {
      g.Name = v;
    } else if (k == "euid") {
      eff.Name = v;
    } else if (k == "egid") {
      eg.Name = v;
    }
  }
  // Attribute the event to the login user, not the current one.
  if (const std::string* auid = Lookup(a.User.IDs, "auid"); auid && *auid != u.ID && *auid != "unset") {
    u.ID = *auid;
    const std::string* name = Lookup(a.User.Names, "auid");
    u.Name = name ? *name : std::string();
    g.ID.clear();
    g.Name.clear();
  }
  updateUserWithECSInformations(u, a);
  cleanUserOfRedundantInformations(u);
}

void fillAddress(event::SourceDestFields& d, const aucoalesce::Address& s) {
  d.Domain = s.Hostname;
  d.IP = s.IP;
  d.Address = !s.IP.empty() ? s.IP : s.Hostname;
  if (!s.Port.empty()) d.Port = utils::AsInt(s.Port);
}

void addSourceDest(event::ECSEvent& e, const aucoalesce::Event& a) {
  if (a.Source) fillAddress(Ensure(e.Source), *a.Source);
  if (a.Dest) fillAddress(Ensure(e.Destination), *a.Dest);
}

void addNetwork(event::ECSEvent& e, const aucoalesce::Event& a) {
  if (!a.Net) return;
  auto& n = Ensure(e.Network);
  switch (a.Net->Direction) {
    case aucoalesce::Direction::kIngress:
      n.Direction = event::NetworkDirection::kIngress;
      break;
    case aucoalesce::Direction::kEgress:
      n.Direction = event::NetworkDirection::kEgress;
      break;
    default:
      n.Direction = event::NetworkDirection::kUnknown;
      break;
  }
}

void addCodeAndAction(event::ECSEvent& e) {
  auto& ev = Ensure(e.Event);
  if (ev.Action == "connected-to" || ev.Action == "accepted-connection-from") ev.Code = kCodeNetworkConnection;
  if (Has(ev.Category, "process")) {
    if (Has(ev.Type, "start")) {
      ev.Code = kCodeProcessStart;
    } else if (Has(ev.Type, "end")) {
      ev.Code = kCodeProcessEnd;
    }
  }
}

void addExtraData(event::ECSEvent& e, const aucoalesce::Event& a) {
  auto& props = Ensure(e.Action).Properties;
  // The data come in key order: each goes at the end of what is there,
  // in a map node an earlier event left.
  for (const auto& [k, v] : a.Data) event::SetTextProperty(props, k, v);
  if (!a.Tags.empty()) e.Tags = a.Tags;
}

// A non-blocking connect that is still in progress has not failed.
void normalizeEventFields(event::ECSEvent& e) {
  auto& ev = Ensure(e.Event);
  if (ev.Outcome != event::Outcome::kFailure) return;
  const auto& props = Ensure(e.Action).Properties;
  auto it = props.find("exit");
  if (it == props.end()) return;
  const std::string* s = it->second.get_ptr<const std::string*>();
  if (s && *s == "EINPROGRESS") ev.Outcome = event::Outcome::kUnknown;
}

}  // namespace

std::string ResolveFullPath(const aucoalesce::Event& a, std::string_view path) {
  if (!a.Process.CWD.empty()) return JoinPath(a.Process.CWD, path);
  size_t skip = 0;
  if (const std::string* sc = Lookup(a.Data, "syscall")) {
    if (*sc == "rename" || *sc == "renameat" || *sc == "renameat2") skip = 1;
  }
  for (size_t i = skip; i < a.Paths.size(); ++i) {
    const auto& p = a.Paths[i];
    const std::string* name = Lookup(p, "name");
    const std::string* nt = Lookup(p, "nametype");
    if (!name || !nt || *nt != "PARENT") continue;
    if (path.starts_with(*name)) continue;
    return JoinPath(*name, path);
  }
  return std::string(path);
}

event::ECSEvent* format(const aucoalesce::Event& a) {
  event::ECSEvent* out = event::NewEvent();
  event::ECSEvent& e = *out;
  auto& ev = Ensure(e.Event);

  ev.Provider = kProvider;
  e.Timestamp = Timestamp(a);

  ev.Category.insert(ev.Category.end(), a.ECS.Event.Category.begin(), a.ECS.Event.Category.end());
  ev.Type.insert(ev.Type.end(), a.ECS.Event.Type.begin(), a.ECS.Event.Type.end());
  if (!a.Result.empty()) ev.Outcome = event::GetOutcome(a.Result == "fail" ? "failure" : a.Result);
  ev.Action = a.Summary.Action;

  addSummaryInformation(e, a);
  addFile(e, a);
  addProcess(e, a);
  addUser(e, a);
  addSourceDest(e, a);
  addNetwork(e, a);
  addCodeAndAction(e);
  addExtraData(e, a);
  normalizeEventFields(e);
  return out;
}

}  // namespace audit
