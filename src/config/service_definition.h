// The running agent's edit of its own systemd unit: the restart delay
// must be 50 ms (older installations wrote another value).
#pragma once

#include <functional>
#include <string>

#include "runtime/error.h"
#include "service/service.h"

namespace config {

// Under systemd, rewrites every "RestartSec=" line of the agent's unit
// that is not "RestartSec=50ms" and reloads the daemon; stops at the first
// line already right. Each outcome is logged; nothing is returned.
void UpdateServiceDefinition(service::Service& svc);

// The same on a given unit file, reloading through `reload` (tests).
void UpdateServiceDefinitionAt(const std::string& platform, const std::string& unit_path,
                               const std::function<runtime::Error()>& reload);

}  // namespace config
