#include "config/identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "agent_build_info.h"
#include "config/config.h"
#include "kit/runtime/ticker.h"
#include "kit/text/hex.h"
#include "platform/logging/log.h"
#include "platform/utils/convert.h"
#include "platform/utils/file.h"

namespace config {

namespace {

constexpr const char* kAppName = "QUELTAIO";

struct DirSet {
  std::string install = ExpandEnv("/opt/endpoint-agent");
  std::string config = ExpandEnv("/etc/endpoint-agent");
  std::string backup = ExpandEnv("/var/lib/endpoint-agent/backup");
  std::string data = ExpandEnv("/var/lib/endpoint-agent");
  std::string log = ExpandEnv("/var/log/endpoint-agent");
  std::string old_config = ExpandEnv("");
};

DirSet& D() {
  static DirSet* d = new DirSet();
  return *d;
}

struct Identity {
  std::mutex mu;
  std::string agent_id;
  std::string hostname;
};

Identity& I() {
  static Identity* i = new Identity();
  return *i;
}

std::string TrimSpace(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

runtime::Result<std::string> MachineID(const std::vector<std::string>& paths) {
  runtime::Error last;
  for (const auto& p : paths) {
    auto content = utils::ReadFile(p);
    if (!content) {
      last = content.error();
      continue;
    }
    std::string id = TrimSpace(*content);
    if (!id.empty()) return id;
    last = runtime::Error();
  }
  if (last) return last;
  return runtime::Error::New("All known machineid file are empty");
}

std::string HmacHex(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return text::HexEncode(out, len);
}

}  // namespace

// ---- host addresses ----

runtime::Result<std::vector<std::string>> ListInterfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return runtime::ErrnoError("route ip+net: getifaddrs", errno);
  std::vector<std::string> out;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    int prefix = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      if (a->ifa_netmask) {
        prefix = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
      if (a->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr;
        for (int i = 0; i < 16; ++i) prefix += __builtin_popcount(m[i]);
      }
    } else {
      continue;
    }
    out.push_back(std::string(buf) + "/" + std::to_string(prefix));
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

struct HostIPCache {
  std::shared_mutex mu;
  std::shared_ptr<const std::vector<std::string>> ips = std::make_shared<const std::vector<std::string>>();
};

HostIPCache& H() {
  static HostIPCache* h = new HostIPCache();
  return *h;
}

void RefreshHostIPs(const InterfaceLister& lister) {
  auto addrs = lister();
  if (!addrs) {
    logging::Error().Err(addrs.error()).Msg("Impossible to retrieve interface IPs");
    return;
  }
  auto ips = std::make_shared<std::vector<std::string>>();
  for (const auto& a : *addrs) {
    std::string ip = a.substr(0, a.find('/'));
    if (ip == "::1" || ip == "127.0.0.1") continue;
    ips->push_back(std::move(ip));
  }
  std::unique_lock lk(H().mu);
  H().ips = std::move(ips);
}

std::string TrimOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool HasRole(const Store& store, const char* role) { return utils::Contains(store.GetStringSlice("Roles"), role); }

const Region* FindRegion(const std::string& slug) {
  for (const auto& r : GetRegions()) {
    if (r.Name == slug) return &r;
  }
  return nullptr;
}

constexpr const char* kDefaultAPI = "https://api.quelta.example";
constexpr const char* kDefaultIntake = "https://intake.quelta.example";

}  // namespace

const std::string& AgentVersion() {
  static const std::string v = std::string("v") + build::kSemver + "+" + build::kCommit;
  return v;
}

std::string AgentUnitPath() { return std::string("/etc/systemd/system/") + kAgentServiceName + ".service"; }

const ServiceOptions& AgentServiceOptions() {
  static const ServiceOptions o{{"RestartSec", "50ms"}};
  return o;
}

const ServiceOptions& WatchdogServiceOptions() {
  static const ServiceOptions o{{"RestartSec", "1s"}, {"StartLimitInterval", "0"}};
  return o;
}

const std::string& InstallDir() { return D().install; }
const std::string& ConfigDir() { return D().config; }
const std::string& BackupDir() { return D().backup; }
const std::string& DataDir() { return D().data; }
const std::string& LogDir() { return D().log; }
const std::string& OldConfigDir() { return D().old_config; }

std::string GetExecutable() { return "agent"; }
std::string GetExecutableFullPath() { return InstallDir() + "/" + GetExecutable(); }

const std::vector<std::string>& MachineIdPaths() {
  static const std::vector<std::string> paths{"/var/lib/dbus/machine-id", "/etc/machine-id"};
  return paths;
}

runtime::Result<std::string> GetAgentID(const std::vector<std::string>& machine_id_paths) {
  // A written identifier is taken verbatim (a final line break stays).
  // An empty file names no agent: the machine-derived ID is used instead.
  auto content = utils::ReadFile(ConfigDir() + "/agentid");
  if (content && !content->empty()) return *content;
  auto mid = MachineID(machine_id_paths);
  if (!mid) return runtime::Error::Wrap(mid.error(), "machineid");
  return HmacHex(*mid, kAppName);
}

std::string AgentID() {
  std::lock_guard<std::mutex> lk(I().mu);
  return I().agent_id;
}

void CopyAgentIDTo(std::string& out) {
  std::lock_guard<std::mutex> lk(I().mu);
  out.assign(I().agent_id);
}

void SetAgentID(std::string id) {
  std::lock_guard<std::mutex> lk(I().mu);
  I().agent_id = std::move(id);
}

bool IsValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const std::string& Hostname() { return I().hostname; }

std::string UserAgent() { return std::string(kAgentServiceName) + "/" + AgentVersion(); }

void InitIdentity(const std::vector<std::string>& machine_id_paths) {
  // Resolves the fixed directories now, before any thread reads them.
  (void)D();
  auto id = GetAgentID(machine_id_paths);
  if (!id) throw std::runtime_error("could not determine AgentID: " + id.error().message());
  SetAgentID(*id);
  char buf[256] = {0};
  std::string host;
  if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  std::lock_guard<std::mutex> lk(I().mu);
  I().hostname = host;
}

std::string ServerURL(const Store& store) {
  std::string url = store.GetString("ServerUrl");
  if (!url.empty()) return TrimOneSlash(url);
  std::string region = store.GetLowerString("Region");
  if (region.empty() || region == kDefaultRegion) return kDefaultAPI;
  if (const Region* r = FindRegion(region)) return TrimOneSlash(r->Endpoints.API.URL);
  return "https://api." + region + ".quelta.example/api";
}

std::string IntakeBatchURL(const Store& store) {
  std::string url = store.GetString("IntakeBatchUrl");
  if (!url.empty()) return TrimOneSlash(url);
  std::string region = store.GetLowerString("Region");
  if (region.empty() || region == kDefaultRegion) return std::string(kDefaultIntake) + "/batch";
  if (const Region* r = FindRegion(region)) return TrimOneSlash(r->Endpoints.Intake.URL) + "/batch";
  return "https://intake." + region + ".quelta.example/api/v1/intake-http/batch";
}

utils::HTTPSettings ServerHTTPSettings(const Store& store) {
  utils::HTTPSettings s;
  s.proxy_url = store.GetString("HTTPProxyURL");
  s.ca_bundle_path = store.GetString("CABundlePath");
  return s;
}

bool ShouldRunCnC(const Store& store) { return store.GetBool("CnCEnabled") || HasRole(store, kRolePlaybookRunner); }

bool ShouldRunEventCollector(const Store& store) {
  return !store.GetString("IntakeKey").empty() && HasRole(store, kRoleEventCollector);
}

int LogRoleProblems(const Store& store) {
  int logged = 0;
  const bool no_key = store.GetString("IntakeKey").empty();
  for (const char* role : {kRoleEventCollector, kRoleComplianceCollector}) {
    if (no_key && HasRole(store, role)) {
      logging::Error().Str("role", role).Msg("The role needs an IntakeKey and none is configured: it does not run");
      ++logged;
    }
  }
  const auto roles = store.GetStringSlice("Roles");
  bool known = false;
  for (const auto& r : roles) {
    known = known || r == kRoleEventCollector || r == kRolePlaybookRunner || r == kRoleComplianceCollector;
  }
  if (!roles.empty() && !known) {
    logging::Error()
        .Strs("roles", roles)
        .Msg("No known role in Roles (event-collector, playbook-runner, compliance-collector): none runs");
    ++logged;
  }
  return logged;
}

bool ShouldRunComplianceCollector(const Store& store) {
  return !store.GetString("IntakeKey").empty() && HasRole(store, kRoleComplianceCollector);
}

std::shared_ptr<const std::vector<std::string>> HostIPs() {
  std::shared_lock lk(H().mu);
  return H().ips;
}

void HostIPsUpdater(const runtime::Context& ctx, std::chrono::nanoseconds interval, const InterfaceLister& lister) {
  RefreshHostIPs(lister);
  runtime::Ticker ticker(interval);
  while (ticker.Wait(ctx)) RefreshHostIPs(lister);
}

void SetDirsForTest(const Dirs& d) {
  auto& s = D();
  s.install = d.install;
  s.config = d.config;
  s.backup = d.backup;
  s.data = d.data;
  s.log = d.log;
  s.old_config = d.old_config;
}

void ResetHostIPsForTest() {
  std::unique_lock lk(H().mu);
  H().ips = std::make_shared<const std::vector<std::string>>();
}

}  // namespace config
