#include "service/detect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <re2/re2.h>

namespace service {

Probes HostProbes() {
  Probes p;
  p.exists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  p.on_path = [](const std::string& name) { return LookPath(name).ok(); };
  p.read_file = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream os;
    os << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return os.str();
  };
  p.read_lines = [](const std::string& path, size_t n) -> std::optional<std::vector<std::string>> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < n && std::getline(in, line)) lines.push_back(line);
    if (in.bad()) return std::nullopt;
    return lines;
  };
  p.run = [](const std::string& name, const std::vector<std::string>& args) {
    return DefaultRunner()->Run(name, true, args);
  };
  p.parent_pid = [] { return static_cast<int>(::getppid()); };
  return p;
}

namespace {
std::string TrimBlanks(const std::string& s) {
  const char* ws = " \r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}
}  // namespace

bool DetectSystemd(const Probes& p) {
  if (p.exists("/run/systemd/system")) return true;
  if (!p.on_path("systemctl")) return false;
  if (p.exists("/proc/1/comm")) {
    auto comm = p.read_file("/proc/1/comm");
    if (!comm) return false;
    return TrimBlanks(*comm) == "systemd";
  }
  return false;
}

bool DetectUpstart(const Probes& p) {
  if (p.exists("/sbin/upstart-udev-bridge")) return true;
  if (p.exists("/sbin/initctl")) {
    CommandResult r = p.run("/sbin/initctl", {"--version"});
    return r.err.ok() && r.output.find("initctl (upstart") != std::string::npos;
  }
  return false;
}

bool DetectOpenRC(const Probes& p) {
  if (p.on_path("openrc-init")) return true;
  if (p.exists("/etc/inittab")) {
    auto text = p.read_file("/etc/inittab");
    if (!text) return false;
    static const RE2 re("::sysinit:.*openrc.*sysinit");
    return RE2::PartialMatch(*text, re);
  }
  return false;
}

bool DetectRcS(const Probes& p) {
  if (!p.exists("/etc/init.d/rcS")) return false;
  if (p.on_path("service")) return false;
  if (p.exists("/etc/inittab")) {
    auto text = p.read_file("/etc/inittab");
    if (!text) return false;
    static const RE2 re("::sysinit:.*rcS");
    return RE2::PartialMatch(*text, re);
  }
  return false;
}

namespace {

// A script of the init system: a file right in /etc/init.d, or a run-level
// link to one (/etc/rcN.d, /etc/rcS.d, rcS's /etc/rc.d).
bool IsInitScriptPath(const std::string& path) {
  static const RE2 re(R"(/etc/(init\.d|rc\.d|rc[0-6S]\.d)/[^/]+)");
  return RE2::FullMatch(path, re);
}

// Whether the process `ppid` is a shell running an init script named by
// its full path (as service(8) and the rc scripts run them): "sh
// /etc/init.d/NAME start", interpreter options allowed, not "sh -c ...".
bool RunsInitScript(const Probes& p, int ppid) {
  auto cmdline = p.read_file("/proc/" + std::to_string(ppid) + "/cmdline");
  if (!cmdline) return false;
  std::vector<std::string> args;
  for (size_t pos = 0; pos < cmdline->size();) {
    size_t end = cmdline->find('\0', pos);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(pos, end - pos));
    pos = end + 1;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-c") return false;
    if (!args[i].starts_with("-")) return IsInitScriptPath(args[i]);
  }
  return false;
}

}  // namespace

namespace {

// The answer for the parent `ppid`, looked at once.
bool ParentIsInteractive(const Probes& p, int ppid) {
  if (ppid == 1) return false;
  // An init script starts its service in the background and exits: until
  // it has, the service's parent is the script, not PID 1. Taken for a
  // terminal, the service would log to the console (into the script's
  // output files) instead of the system log, by the luck of that race.
  if (RunsInitScript(p, ppid)) return false;
  std::string name;
  if (auto stat = p.read_file("/proc/" + std::to_string(ppid) + "/stat")) {
    size_t open = stat->find('(');
    if (open != std::string::npos) {
      size_t close = stat->find(')', open + 1);
      if (close != std::string::npos) name = stat->substr(open + 1, close - open - 1);
    }
  }
  return name != "systemd";
}

// A process is handed to a new parent only a few times (its own parent's
// end, then a subreaper's): past that many changes the last answer stands.
constexpr int kParentLooks = 8;

}  // namespace

bool IsInteractive(const Probes& p) {
  auto lines = p.read_lines("/proc/1/cgroup", 6);
  if (!lines) return false;
  for (const auto& l : *lines) {
    if (l.find("docker") != std::string::npos || l.find("lxc") != std::string::npos) return true;
  }
  // An init script may exit while its files are read here: they are then
  // gone (or empty), which reads as a parent that is no init script. The
  // process has a new parent by then, so the answer is taken again for it.
  int ppid = p.parent_pid();
  bool answer = ParentIsInteractive(p, ppid);
  for (int look = 1; look < kParentLooks; ++look) {
    const int now = p.parent_pid();
    if (now == ppid) break;
    ppid = now;
    answer = ParentIsInteractive(p, ppid);
  }
  return answer;
}

}  // namespace service
