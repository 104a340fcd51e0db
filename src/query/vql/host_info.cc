// The facts of info(): the host (name, uptime, boot time, operating
// system, kernel, virtualisation, machine ID, time zone) and the agent's
// own process (executable, directory, privileges, start time).
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "config/identity.h"
#include "platform/utils/file.h"
#include "query/vql/internal.h"
#include "sources/monitoring/sysinfo.h"

namespace vql {
namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string ReadTrimmed(const std::string& path) {
  auto text = utils::ReadSmallFile(path, 64 * 1024);
  return text.ok() ? Trim(*text) : "";
}

bool Exists(const char* path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// "btime" of /proc/stat: the boot time in epoch seconds.
int64_t BootTime() {
  auto text = utils::ReadSmallFile("/proc/stat", 1 << 20);
  if (!text.ok()) return 0;
  size_t pos = text->find("\nbtime ");
  if (pos == std::string::npos) return 0;
  return std::atoll(text->c_str() + pos + 7);
}

// The process's start time, from its start in clock ticks after boot.
Value ProcessStart(int64_t boot) {
  auto stat = utils::ReadSmallFile("/proc/self/stat", 64 * 1024);
  if (!stat.ok() || boot == 0) return Value();
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return Value();
  // Fields after the command: state is field 3; starttime is field 22.
  size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
    pos = stat->find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return Value();
  long long ticks = std::atoll(stat->c_str() + pos);
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  int64_t sec = boot + ticks / hz;
  auto nsec = static_cast<int32_t>((ticks % hz) * (1000000000 / hz));
  return MakeTimestamp(Timestamp{sec, nsec});
}

// The hypervisor or container the host runs in, and its role there.
std::pair<std::string, std::string> Virtualization() {
  if (Exists("/.dockerenv")) return {"docker", "guest"};
  if (Exists("/run/.containerenv")) return {"podman", "guest"};
  {
    auto env = utils::ReadSmallFile("/proc/1/environ", 1 << 20);
    if (env.ok()) {
      size_t pos = env->find(std::string("container=", 10));
      if (pos != std::string::npos && (pos == 0 || (*env)[pos - 1] == '\0')) {
        std::string kind = env->substr(pos + 10, env->find('\0', pos) - pos - 10);
        if (!kind.empty()) return {kind, "guest"};
      }
    }
  }
  if (Exists("/proc/xen")) {
    std::string caps = ReadTrimmed("/proc/xen/capabilities");
    return {"xen", caps.find("control_d") != std::string::npos ? "host" : "guest"};
  }
  std::string vendor = ReadTrimmed("/sys/class/dmi/id/sys_vendor");
  std::string product = ReadTrimmed("/sys/class/dmi/id/product_name");
  auto has = [&](const char* s) { return vendor.find(s) != std::string::npos || product.find(s) != std::string::npos; };
  if (has("QEMU") || has("KVM")) return {"kvm", "guest"};
  if (has("VMware")) return {"vmware", "guest"};
  if (has("VirtualBox") || has("innotek")) return {"vbox", "guest"};
  if (has("Xen")) return {"xen", "guest"};
  if (vendor.find("Microsoft") != std::string::npos && product.find("Virtual Machine") != std::string::npos)
    return {"hyperv", "guest"};
  return {"", ""};
}

std::string CompilerVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "";
#endif
}

std::string MachineID() {
  for (const auto& p : config::MachineIdPaths()) {
    std::string id = ReadTrimmed(p);
    if (!id.empty()) return id;
  }
  return "";
}

// The canonical name of the host, looked up once per process (it may take
// a resolver round trip).
std::string Fqdn(const std::string& host) {
  static std::once_flag once;
  static std::string fqdn;
  std::call_once(once, [&] {
    fqdn = host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (!host.empty() && getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      if (res && res->ai_canonname) fqdn = res->ai_canonname;
      freeaddrinfo(res);
    }
  });
  return fqdn;
}

}  // namespace

Value HostInfoRow() {
  std::string host = config::Hostname();
  if (host.empty()) {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) host = buf;
  }
  monitoring::SystemPaths paths;
  event::OSFields os = monitoring::GetOSInfo(paths);
  auto uptime = monitoring::ReadHostUptime(paths.Proc);
  int64_t boot = BootTime();
  auto [virt_system, virt_role] = Virtualization();
  std::string family = os.Family.substr(0, os.Family.find(' '));
  if (family.empty()) family = os.Platform;

  char exe[PATH_MAX + 1] = {};
  ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
  std::string exe_path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  Value row = Value::object();
  AppendMember(row, "Hostname", host);
  AppendMember(row, "Uptime", static_cast<uint64_t>(uptime.ok() ? *uptime : 0));
  AppendMember(row, "BootTime", static_cast<uint64_t>(boot > 0 ? boot : 0));
  AppendMember(row, "OS", "linux");
  AppendMember(row, "Platform", os.Platform);
  AppendMember(row, "PlatformFamily", family);
  AppendMember(row, "PlatformVersion", os.Version);
  AppendMember(row, "KernelVersion", os.Kernel);
  AppendMember(row, "VirtualizationSystem", virt_system);
  AppendMember(row, "VirtualizationRole", virt_role);
  AppendMember(row, "CompilerVersion", CompilerVersion());
  AppendMember(row, "HostID", MachineID());
  AppendMember(row, "Exe", exe_path);
  AppendMember(row, "CWD", cwd);
  AppendMember(row, "IsAdmin", geteuid() == 0);
  AppendMember(row, "ClientStart", ProcessStart(boot));
  AppendMember(row, "LocalTZ", std::string(local.tm_zone ? local.tm_zone : "UTC"));
  AppendMember(row, "LocalTZOffset", static_cast<int64_t>(local.tm_gmtoff));
  AppendMember(row, "Fqdn", Fqdn(host));
  AppendMember(row, "Architecture", monitoring::BuildArchitecture());
  return row;
}

}  // namespace vql
