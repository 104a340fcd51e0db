// Agent scripts run in the service sandbox: their start (where the agent
// writes, small check helpers, a clean configuration) and how they run.
#pragma once

#include <string>

#include "support/sandbox_script.h"

namespace agentscript {

const char kPrelude[] = R"sh(
set -u
AGENT="$AGENT_BINARY"
LOG=/var/log/endpoint-agent/agent.log
CONF=/etc/endpoint-agent/config.yaml
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
expect_status() { [ "$1" = "$2" ] || fail "$3: status $1, want $2"; }
has() { grep -qF -- "$2" "$1" || { fail "$1 lacks: $2"; echo "--- $1:"; cat "$1" 2>/dev/null; echo "---"; }; }
lacks() { ! grep -qF -- "$2" "$1" 2>/dev/null || fail "$1 has: $2"; }
# Waits up to $3 seconds for a text in a file.
wait_for() { for _ in $(seq 1 $(($3 * 10))); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; fail "timed out waiting for '$2' in $1"; return 1; }
# wait_count FILE TEXT N SECONDS: waits until TEXT appears on N lines of FILE.
wait_count() { for _ in $(seq 1 $(($4 * 10))); do [ "$(grep -cF -- "$2" "$1" 2>/dev/null)" = "$3" ] && return 0; sleep 0.1; done; fail "want $3 lines with '$2' in $1: $(cat "$1")"; return 1; }
# No config.yaml in the working directory.
cd "$(mktemp -d)"
mkdir -p /etc/endpoint-agent
rm -f "$CONF" /var/lib/endpoint-agent/backup/config.yaml /etc/endpoint-agent/agentid
rm -rf /var/log/endpoint-agent
)sh";

// Runs the prelude, then `body`, in the service sandbox with its init-system
// stand-in option `standin` ("--systemd", "--openrc", "--upstart" or ""),
// the shell words `env` (NAME='value' ...) and AGENT_BINARY in front; the
// script's status is its number of failed checks. AGENT_BINARY and
// SANDBOX_SCRIPT are defined by the test's build.
inline testsupport::SandboxResult RunAgentScript(const std::string& env, const std::string& standin,
                                                 const std::string& body) {
  return testsupport::RunScriptInSandbox(SANDBOX_SCRIPT,
                                         env + (env.empty() ? "" : " ") + "AGENT_BINARY='" AGENT_BINARY "'", standin,
                                         std::string(kPrelude) + body + "\nexit $fails\n");
}

}  // namespace agentscript
