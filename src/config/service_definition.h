// The running agent's edit of its own systemd unit: the restart delay
// must be 50 ms (older installations wrote another value).
#pragma once

#include <functional>
#include <string>

#include "kit/runtime/error.h"

namespace config {

// Under systemd ("linux-systemd" as `platform`), rewrites every
// "RestartSec=" line of the unit at `unit_path` that is not
// "RestartSec=50ms" and reloads the daemon through `reload`; stops at the
// first line already right. Each outcome is logged; nothing is returned.
// The caller (the program) hands in the service manager's platform and
// reload, so configuration stays below the service layer.
void UpdateServiceDefinition(const std::string& platform, const std::string& unit_path,
                             const std::function<runtime::Error()>& reload);

}  // namespace config
