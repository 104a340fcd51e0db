// Identity facts for tests linked without the configuration store.
#include <memory>
#include <string>
#include <vector>

#include "config/identity.h"

namespace config {

const std::string& AgentVersion() {
  static const std::string v = "v0.0.0-test";
  return v;
}
std::string AgentID() { return "test-agent-id"; }
const std::string& Hostname() {
  static const std::string h = "test-host";
  return h;
}
std::string UserAgent() { return "QUELTAEndpointAgent/" + AgentVersion(); }
std::shared_ptr<const std::vector<std::string>> HostIPs() {
  static const auto ips = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"192.0.2.10"});
  return ips;
}

}  // namespace config
