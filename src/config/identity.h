// Identity, fixed directories, endpoint URLs, role gates and host facts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "platform/utils/http/http.h"

namespace config {

inline constexpr const char* kAgentServiceName = "QUELTAEndpointAgent";
inline constexpr const char* kWatchdogServiceName = "QUELTAEndpointAgentWatchdog";

inline constexpr const char* kRoleEventCollector = "event-collector";
inline constexpr const char* kRolePlaybookRunner = "playbook-runner";
inline constexpr const char* kRoleComplianceCollector = "compliance-collector";

// "v<semver>+<40 hex commit>", set at build time.
const std::string& AgentVersion();
// The server's RSA public key (PEM, SubjectPublicKeyInfo), set at build time.
const std::string& ServerPublicKey();

// "/etc/systemd/system/QUELTAEndpointAgent.service".
std::string AgentUnitPath();
using ServiceOptions = std::vector<std::pair<std::string, std::string>>;
const ServiceOptions& AgentServiceOptions();     // RestartSec=50ms
const ServiceOptions& WatchdogServiceOptions();  // RestartSec=1s, StartLimitInterval=0

// The fixed directories, as one value.
struct Dirs {
  std::string install, config, backup, data, log, old_config;
};

// Fixed directories (after environment-reference expansion).
const std::string& InstallDir();    // /opt/endpoint-agent
const std::string& ConfigDir();     // /etc/endpoint-agent
const std::string& BackupDir();     // /var/lib/endpoint-agent/backup
const std::string& DataDir();       // /var/lib/endpoint-agent
const std::string& LogDir();        // /var/log/endpoint-agent
const std::string& OldConfigDir();  // empty on Linux

std::string GetExecutable();          // "agent"
std::string GetExecutableFullPath();  // InstallDir()/agent

// The files that hold the machine ID, first found wins:
// "/var/lib/dbus/machine-id", "/etc/machine-id".
const std::vector<std::string>& MachineIdPaths();

// The agent identifier: the "agentid" file verbatim, else the HMAC-SHA256
// of "QUELTAIO" keyed with the machine ID (read from `machine_id_paths`),
// in lower-case hex.
runtime::Result<std::string> GetAgentID(const std::vector<std::string>& machine_id_paths = MachineIdPaths());
// The identifier in force (replaced once by the C&C identity; readers see
// the old or the new one in full).
std::string AgentID();
// Copies the agent ID into `out`, reusing its storage (the event records
// set it on every event).
void CopyAgentIDTo(std::string& out);
void SetAgentID(std::string id);

// False when `value` holds CR, LF or NUL, which would split or end an
// HTTP header (RFC 9110, section 5.5). An "agentid" file is taken
// verbatim, so every header carrying the agent ID is checked with this and
// refused when it fails.
bool IsValidHeaderValue(std::string_view value);

const std::string& Hostname();  // "" when unreadable
std::string UserAgent();        // "QUELTAEndpointAgent/<version>"

// Process start-up: directories, agent ID (an underivable ID throws
// "could not determine AgentID: ..."), host name.
void InitIdentity(const std::vector<std::string>& machine_id_paths = MachineIdPaths());

// The region table compiled into the agent.
struct Region {
  std::string Name;  // "slug"
  struct {
    struct {
      std::string URL;
    } API, Intake;  // "api", "http_intake"
  } Endpoints;
};
// The slug of the default region (the default endpoints serve it).
inline constexpr const char* kDefaultRegion = "eur1";
// Parsed once on first use; empty (with an error log) when unparsable.
const std::vector<Region>& GetRegions();

class Store;

// The endpoints from a store: "ServerUrl" / "IntakeBatchUrl" when set (one
// trailing slash removed), else by "Region".
std::string ServerURL(const Store& store);
std::string IntakeBatchURL(const Store& store);
// What every server client needs from a store: "HTTPProxyURL" and
// "CABundlePath".
utils::HTTPSettings ServerHTTPSettings(const Store& store);

// The role gates of a store ("Roles", "IntakeKey", "CnCEnabled").
bool ShouldRunCnC(const Store& store);
bool ShouldRunEventCollector(const Store& store);
bool ShouldRunComplianceCollector(const Store& store);
// Logs at error, once at start, the role settings that leave a worker off
// without a word: a collector role with no "IntakeKey", or a "Roles" list
// in which no role is known (a typo). Returns how many lines it logged.
int LogRoleProblems(const Store& store);

// Cached host addresses (no loopback, no prefix length); empty until the
// first refresh.
std::shared_ptr<const std::vector<std::string>> HostIPs();
// Where the refresher reads the addresses: each entry is an address with
// its prefix length ("10.0.0.5/24").
using InterfaceLister = std::function<runtime::Result<std::vector<std::string>>()>;
// The host's interfaces (getifaddrs).
runtime::Result<std::vector<std::string>> ListInterfaceAddrs();
// Refreshes at once, then every interval until the context ends.
void HostIPsUpdater(const runtime::Context& ctx, std::chrono::nanoseconds interval,
                    const InterfaceLister& lister = ListInterfaceAddrs);

// Tests point the process's fixed directories elsewhere with this.
void SetDirsForTest(const Dirs& d);
// Parses `yaml` as the region table in place of the compiled-in one
// (an empty text restores the compiled-in table).
void SetRegionsYamlForTest(std::string yaml);
// Empties the host address cache.
void ResetHostIPsForTest();

}  // namespace config
