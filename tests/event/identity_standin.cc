// Stand-in for the identity functions read by the event defaults, used
// only while the configuration library is not part of the build.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/identity.h"

namespace config {

namespace {
std::mutex g_mu;
std::string g_id = "standin-agent-id-0123456789abcdef";
}  // namespace

const std::string& AgentVersion() {
  static const std::string v = "v1.0.0+0000000000000000000000000000000000000000";
  return v;
}

std::string AgentID() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_id;
}

void SetAgentID(std::string id) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_id = std::move(id);
}

const std::string& Hostname() {
  static const std::string h = "standin-host";
  return h;
}

std::shared_ptr<const std::vector<std::string>> HostIPs() {
  static const auto ips = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"192.0.2.10", "2001:db8::10"});
  return ips;
}

}  // namespace config
