#include "sources/audit/filter/filter.h"

#include <unistd.h>

#include <string>
#include <string_view>

namespace filter {
namespace {

const std::string kEmpty;
const std::vector<std::string> kNone;

// Field readers that see an absent record as empty.
int64_t Pid(const event::ECSEvent& ev) { return ev.Process ? ev.Process->Pid : 0; }
int64_t ParentPid(const event::ECSEvent& ev) { return ev.Process && ev.Process->Parent ? ev.Process->Parent->Pid : 0; }
const std::string& Action(const event::ECSEvent& ev) { return ev.Event ? ev.Event->Action : kEmpty; }
const std::vector<std::string>& Category(const event::ECSEvent& ev) { return ev.Event ? ev.Event->Category : kNone; }
const std::string& FilePath(const event::ECSEvent& ev) { return ev.File ? ev.File->Path : kEmpty; }
const std::string& FileOwner(const event::ECSEvent& ev) { return ev.File ? ev.File->Owner : kEmpty; }
const std::string& UserName(const event::ECSEvent& ev) { return ev.User ? ev.User->Name : kEmpty; }
const std::string& SourceIP(const event::ECSEvent& ev) { return ev.Source ? ev.Source->IP : kEmpty; }
const std::string& DestinationIP(const event::ECSEvent& ev) { return ev.Destination ? ev.Destination->IP : kEmpty; }

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& e : list) {
    if (e == v) return true;
  }
  return false;
}

bool IsLocal(std::string_view addr) { return addr.starts_with("127.0.0") || addr == "::1"; }

}  // namespace

bool ProcessFilter::Filter(const event::ECSEvent& ev) {
  if (Pid(ev) == pid_ || ParentPid(ev) == pid_) return true;
  if (Action(ev) == "end" && !tracker_.ProcessExists(Pid(ev))) return true;
  return false;
}

bool FilesFilter::Filter(const event::ECSEvent& ev) {
  if (!Contains(Category(ev), "file")) return false;
  const std::string& path = FilePath(ev);
  const std::string& name = ev.Process ? ev.Process->Name : kEmpty;
  if (name == "dockerd" && (path.starts_with("/var/lib/docker/") || path.starts_with("/tmp/"))) return true;
  if (ev.Tags.size() == 1 && ev.Tags[0] == "delete") {
    const std::string home = "/home/" + UserName(ev);
    if (path.starts_with(home + "/.cache") || path.starts_with(home + "/.config")) return true;
  }
  const std::string& exe = ev.Process ? ev.Process->Executable : kEmpty;
  if ((exe == "/usr/lib/systemd/systemd" || exe == "/lib/systemd/systemd") &&
      (path.starts_with("/sys/fs/cgroup/") || path.starts_with("/run/user/"))) {
    return true;
  }
  return false;
}

bool SocketFilter::Filter(const event::ECSEvent& ev) {
  const std::string& action = Action(ev);
  if (action != "connected-to" && action != "accepted-connection-from") return false;
  const std::string& src = SourceIP(ev);
  const std::string& dst = DestinationIP(ev);
  if (src.empty() && dst.empty()) return true;
  if (IsLocal(src) && dst.empty()) return true;
  if (src.empty() && IsLocal(dst)) return true;
  return false;
}

bool PowerAbuseFilter::Filter(const event::ECSEvent& ev) {
  if (ev.Tags.empty() || ev.Tags[0] != "power_abuse") return false;
  const std::string& user = UserName(ev);
  if (user == "root") return false;
  if (FileOwner(ev) == user) return true;
  return FilePath(ev).starts_with("/home/" + user + "/.");
}

bool Filters::Filter(const event::ECSEvent& ev) {
  for (const auto& f : fs_) {
    if (f->Filter(ev)) return true;
  }
  return false;
}

Filters NewFilters(int64_t agent_pid, collectors::ProcessTracker& tracker) {
  std::vector<std::unique_ptr<EventFilter>> fs;
  fs.push_back(std::make_unique<ProcessFilter>(agent_pid, tracker));
  fs.push_back(std::make_unique<FilesFilter>());
  fs.push_back(std::make_unique<SocketFilter>());
  fs.push_back(std::make_unique<PowerAbuseFilter>());
  return Filters(std::move(fs));
}

}  // namespace filter
