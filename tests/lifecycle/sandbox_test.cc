// Installation, uninstallation, the watchdog and self-updates of the real
// agent executable, each inside the service sandbox
// (tests/sandbox/run-in-sandbox.sh: private mount and PID namespaces,
// throw-away /etc, /opt, /var and /run). System V runs for real; systemd is
// the recording stand-in. The sandbox gets a system log socket stand-in,
// since the agent started by an init script logs to the system log or
// stops. A script prints "FAIL: ..." for each failed check.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/sandbox_script.h"

namespace {

const char kPrelude[] = R"sh(
set -u
AGENT="$AGENT_BINARY"
LOG=/var/log/endpoint-agent/agent.log
CONF=/etc/endpoint-agent/config.yaml
INSTALLED=/opt/endpoint-agent/agent
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
expect_status() { [ "$1" = "$2" ] || fail "$3: status $1, want $2"; }
has() { grep -qF -- "$2" "$1" || { fail "$1 lacks: $2"; echo "--- $1:"; cat "$1" 2>/dev/null; echo "---"; }; }
lacks() { ! grep -qF -- "$2" "$1" 2>/dev/null || fail "$1 has: $2"; }
wait_for() { for _ in $(seq 1 $(($3 * 10))); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; fail "timed out waiting for '$2' in $1"; echo "--- $1:"; tail -n 20 "$1"; echo "---"; return 1; }
wait_file() { for _ in $(seq 1 600); do [ -s "$1" ] && return 0; sleep 0.1; done; fail "no $1"; return 1; }
mode() { stat -c %a "$1" 2>/dev/null; }
# Scratch space in the sandbox's own /run.
W=$(mktemp -d /run/lifecycle-XXXXXX)
cd "$W"
rm -rf /etc/endpoint-agent /opt/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent
# Service definitions of the agent that the host may hold (the overlay
# shows its /etc): each test starts without any.
rm -f /etc/init.d/QUELTAEndpointAgent* /etc/rc*.d/[SK][0-9][0-9]QUELTAEndpointAgent* /etc/init/QUELTAEndpointAgent* \
  /etc/systemd/system/QUELTAEndpointAgent*
# The system log stand-in.
"$SANDBOX_DIR/syslog-standin" /run/syslog "$W/syslog.out" "$W/syslog.ready" &
for _ in $(seq 1 600); do [ -e "$W/syslog.ready" ] && break; sleep 0.1; done
# The local intake; its CA and URL go into a configuration that the
# installer reads first.
"$LOCAL_INTAKE_BINARY" --quiet --ca-out "$W/intake-ca.pem" --ready-file "$W/intake.url" > "$W/intake.out" &
wait_file "$W/intake.url"
mkdir -p /etc/endpoint-agent
printf 'IntakeBatchUrl: %s\nCABundlePath: %s\n' "$(cat "$W/intake.url")" "$W/intake-ca.pem" > "$CONF"
# The reasons of the events the intake received, one per line (from line
# $1 + 1 of its output when given).
reasons() { /usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]).readlines()[int(sys.argv[2]):]:
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if isinstance(e, dict):
        print(e.get("event", {}).get("reason", ""))
' "$W/intake.out" "${1:-0}"; }
# The messages of console lines in order (the console form is "<time> <LVL> <message> key=value...").
sysv_running() { /etc/init.d/"$1" status >/dev/null 2>&1; }
)sh";

// The stand-ins run on Debian's python3.
bool SandboxUsable(std::string* why) {
  if (!testsupport::SandboxUsable(why)) return false;
  if (access("/usr/bin/python3", X_OK) != 0) {
    *why = "the stand-ins need /usr/bin/python3";
    return false;
  }
  return true;
}

testsupport::SandboxResult InSandbox(const std::string& body, const std::string& standin) {
  const std::string env = std::string("AGENT_BINARY='") + AGENT_BINARY + "' AGENT_TESTKEY_BINARY='" +
#ifdef AGENT_TESTKEY_BINARY
                          AGENT_TESTKEY_BINARY +
#endif
                          "' TEST_RELEASE_PRIVATE_KEY='" + TEST_RELEASE_PRIVATE_KEY + "' LOCAL_INTAKE_BINARY='" +
                          LOCAL_INTAKE_BINARY + "' CNC_SERVER_BINARY='" + CNC_SERVER_BINARY + "' SANDBOX_DIR='" +
                          SANDBOX_DIR + "'";
  return testsupport::RunScriptInSandbox(std::string(SANDBOX_DIR) + "/run-in-sandbox.sh", env, standin,
                                         std::string(kPrelude) + body + "\nexit $fails\n");
}

#ifndef SLOW_TESTS

TEST(LifecycleSandbox, InstallAndUninstallUnderSystemV) {
  RUN_IN_SANDBOX(R"sh(
"$AGENT" install --intake-key K >out 2>err; st=$?
expect_status $st 0 "install"
for d in /opt/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent /var/lib/endpoint-agent/old-binaries; do
  [ "$(mode $d)" = 700 ] || fail "$d mode $(mode $d)"
done
[ "$(mode $INSTALLED)" = 755 ] || fail "executable mode $(mode $INSTALLED)"
cmp -s "$AGENT" "$INSTALLED" || fail "the installed executable differs"
for s in QUELTAEndpointAgent QUELTAEndpointAgentWatchdog; do
  [ -x /etc/init.d/$s ] || fail "no init script $s"
  for l in 2 3 4 5; do [ -L /etc/rc$l.d/S50$s ] || fail "no rc$l.d/S50$s"; done
  for l in 0 1 6; do [ -L /etc/rc$l.d/K02$s ] || fail "no rc$l.d/K02$s"; done
done
# The agent service was started by its init script: not interactive, it
# reached the system log stand-in. (Its audit collector cannot start in the
# sandbox's PID namespace, so it ends soon after; the watchdog runs on.)
wait_for "$W/syslog.out" "Stopping Agent" 60
lacks /var/log/QUELTAEndpointAgent.err "Stopping Agent"
has "$LOG" '"message":"Starting Agent"'
sysv_running QUELTAEndpointAgentWatchdog || fail "the watchdog is not running"
# One watchdog, however the two registrations below met.
[ "$(pgrep -fxc "$INSTALLED watchdog")" = 1 ] || { fail "watchdog processes"; pgrep -fa "$INSTALLED"; }
# The console lines in order. The agent just started registers a missing
# watchdog itself, at the same time as the installer: the installer's
# watchdog lines end where it found the service installed or running.
want='Creating the configuration file
Writing configuration file
Stopping QUELTAIO Endpoint Agent service if needed
QUELTAIO Endpoint Agent service is not installed
Creating directories
Moving executable to the installation directory
Installing service if needed
Service installed
Starting the service
Installing service if needed'
got=$(grep -oE 'Creating the configuration file|Writing configuration file|Stopping QUELTAIO Endpoint Agent service if needed|QUELTAIO Endpoint Agent service is not installed|Creating directories|Moving executable to the installation directory|Installing service if needed|Service installed|Starting the service' out)
case "$got" in
  "$want"|"$want
Starting the service"|"$want
Service installed
Starting the service") ;;
  *) fail "console lines"; echo "--- got:"; echo "$got"; echo "--- console:"; cat out err ;;
esac
lacks out "Failed to install the watchdog"
# The intake: the two install events first and once each.
for _ in $(seq 1 100); do [ "$(reasons | grep -c 'Agent installed')" -ge 1 ] && break; sleep 0.1; done
[ "$(reasons | sed -n 1p)" = "Installing the agent" ] || fail "first event: $(reasons | sed -n 1p)"
[ "$(reasons | sed -n 2p)" = "Agent installed" ] || fail "second event: $(reasons | sed -n 2p)"
[ "$(reasons | grep -c '^Installing the agent$')" = 1 ] || fail "Installing the agent sent more than once"
/usr/bin/python3 - "$W/intake.out" "$("$AGENT" --version | sed -n 's/^Version: //p')" <<'PY' || fail "Agent installed properties"
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if isinstance(e, dict) and e.get("event", {}).get("reason") == "Agent installed":
        p = e["action"]["properties"]
        assert p == {"AutoUpdate": True, "AgentVersion": sys.argv[2], "Roles": ["event-collector"]}, p
        break
else:
    sys.exit(1)
PY
mark=$(wc -l < "$W/intake.out")
"$INSTALLED" uninstall >out 2>err; st=$?
expect_status $st 0 "uninstall"
for d in /etc/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent /opt/endpoint-agent /var/lib/endpoint-agent/backup; do
  [ -e $d ] && fail "$d is still there"
done
for s in QUELTAEndpointAgent QUELTAEndpointAgentWatchdog; do
  [ -e /etc/init.d/$s ] && fail "init script $s is still there"
done
pgrep -f "/opt/endpoint-agent/agent" >/dev/null && fail "an agent process still runs"
for _ in $(seq 1 100); do [ "$(reasons $mark | grep -c 'Agent uninstalled')" -ge 1 ] && break; sleep 0.1; done
[ "$(reasons $mark | grep -xE 'Uninstalling the agent|Agent uninstalled' | tr '\n' '|')" = "Uninstalling the agent|Agent uninstalled|" ] || fail "uninstall events: $(reasons $mark)"
true
)sh",
                 "");
}

// The installer reads an existing configuration first; one whose alias
// refers to a node that holds it counts as none ("No existing
// configuration file found"), and the installation writes a good one.
TEST(LifecycleSandbox, InstallOverASelfReferencingConfiguration) {
  RUN_IN_SANDBOX(R"sh(
printf 'IntakeKey: &k [*k]\nRoles: &r [*r]\n' > "$CONF"
INTAKEBATCHURL=https://127.0.0.1:9/batch timeout 120 "$AGENT" install --intake-key K >out 2>err; st=$?
expect_status $st 0 "install"
has out "No existing configuration file found"
has out "Writing configuration file"
grep -qx 'intakekey: K' "$CONF" || { fail "the written configuration"; cat "$CONF"; }
grep -qF '*k' "$CONF" && fail "the self-referencing text is still there"
"$INSTALLED" uninstall >out 2>err; st=$?
expect_status $st 0 "uninstall"
[ -e /etc/endpoint-agent ] && fail "/etc/endpoint-agent is still there"
true
)sh",
                 "");
}

TEST(LifecycleSandbox, InstallUnderTheSystemdStandIn) {
  RUN_IN_SANDBOX(R"sh(
"$AGENT" install --intake-key K >out 2>err; st=$?
expect_status $st 0 "install"
[ -f /etc/systemd/system/QUELTAEndpointAgent.service ] || fail "no agent unit"
[ -f /etc/systemd/system/QUELTAEndpointAgentWatchdog.service ] || fail "no watchdog unit"
grep -qx 'ExecStart=/opt/endpoint-agent/agent "watchdog"' /etc/systemd/system/QUELTAEndpointAgentWatchdog.service || fail "watchdog ExecStart"
grep -q '^RestartSec=1s' /etc/systemd/system/QUELTAEndpointAgentWatchdog.service || fail "watchdog RestartSec"
grep -q '^StartLimitInterval=0' /etc/systemd/system/QUELTAEndpointAgentWatchdog.service || fail "watchdog StartLimitInterval"
grep -q '^RestartSec=50ms' /etc/systemd/system/QUELTAEndpointAgent.service || fail "agent RestartSec"
grep -v -e '^--version' "$SYSTEMCTL_STATE/log" > calls
# The agent: status for the stop-if-needed step, status, install, start;
# then the watchdog: status, install, start.
cat > want <<'EOF2'
is-active QUELTAEndpointAgent.service
list-unit-files -t service QUELTAEndpointAgent.service
is-active QUELTAEndpointAgent.service
list-unit-files -t service QUELTAEndpointAgent.service
enable QUELTAEndpointAgent.service
daemon-reload
start QUELTAEndpointAgent.service
is-active QUELTAEndpointAgentWatchdog.service
list-unit-files -t service QUELTAEndpointAgentWatchdog.service
enable QUELTAEndpointAgentWatchdog.service
daemon-reload
start QUELTAEndpointAgentWatchdog.service
EOF2
cmp -s want calls || { fail "systemctl calls"; diff want calls; }

: > "$SYSTEMCTL_STATE/log"
"$INSTALLED" uninstall >out 2>err; st=$?
expect_status $st 0 "uninstall"
[ -e /etc/systemd/system/QUELTAEndpointAgent.service ] && fail "agent unit left"
[ -e /etc/systemd/system/QUELTAEndpointAgentWatchdog.service ] && fail "watchdog unit left"
grep -v -e '^--version' "$SYSTEMCTL_STATE/log" > calls
# The watchdog stopped first, so it cannot start the agent again; then
# both units removed.
cat > want <<'EOF2'
is-active QUELTAEndpointAgentWatchdog.service
stop QUELTAEndpointAgentWatchdog.service
is-active QUELTAEndpointAgent.service
stop QUELTAEndpointAgent.service
is-active QUELTAEndpointAgent.service
list-unit-files -t service QUELTAEndpointAgent.service
disable QUELTAEndpointAgent.service
daemon-reload
is-active QUELTAEndpointAgentWatchdog.service
list-unit-files -t service QUELTAEndpointAgentWatchdog.service
disable QUELTAEndpointAgentWatchdog.service
daemon-reload
EOF2
cmp -s want calls || { fail "systemctl calls of uninstall"; diff want calls; }
true
)sh",
                 "--systemd");
}

TEST(LifecycleSandbox, InstallAndUninstallUnderTheOpenRCStandIns) {
  RUN_IN_SANDBOX(R"sh(
"$AGENT" install --intake-key K >out 2>err; st=$?
expect_status $st 0 "install"
lacks out "Failed to install the watchdog"
for s in QUELTAEndpointAgent QUELTAEndpointAgentWatchdog; do
  f=/etc/init.d/$s
  [ "$(mode $f)" = 755 ] || fail "$f mode $(mode $f)"
  [ "$(sed -n 1p $f)" = "#!/sbin/openrc-run" ] || fail "$f first line: $(sed -n 1p $f)"
  grep -qx 'supervisor=supervise-daemon' $f || fail "$f: no supervisor line"
  grep -qx 'command=/opt/endpoint-agent/agent' $f || fail "$f: command line"
  [ -f "$OPENRC_STATE/added/$s" ] || fail "$s not added to the run level"
  [ -f "$OPENRC_STATE/started/$s" ] || fail "$s not started"
done
grep -qx 'command_args="watchdog "' /etc/init.d/QUELTAEndpointAgentWatchdog || fail "watchdog arguments"
grep -q '^command_args' /etc/init.d/QUELTAEndpointAgent && fail "the agent has arguments"
# The agent: status for the stop-if-needed step, status, add, start; then
# the watchdog: status, add, start.
cat > want <<'EOF2'
rc-service QUELTAEndpointAgent status
rc-service QUELTAEndpointAgent status
rc-update add QUELTAEndpointAgent
rc-service QUELTAEndpointAgent start
rc-service QUELTAEndpointAgentWatchdog status
rc-update add QUELTAEndpointAgentWatchdog
rc-service QUELTAEndpointAgentWatchdog start
EOF2
cmp -s want "$OPENRC_STATE/log" || { fail "OpenRC calls of install"; diff want "$OPENRC_STATE/log"; }

: > "$OPENRC_STATE/log"
"$INSTALLED" uninstall >out 2>err; st=$?
expect_status $st 0 "uninstall"
for s in QUELTAEndpointAgent QUELTAEndpointAgentWatchdog; do
  [ -e /etc/init.d/$s ] && fail "init script $s left"
  [ -e "$OPENRC_STATE/added/$s" ] && fail "$s left in the run level"
  [ -e "$OPENRC_STATE/started/$s" ] && fail "$s left running"
done
for d in /etc/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent /opt/endpoint-agent; do
  [ -e $d ] && fail "$d is still there"
done
# The watchdog stopped first, so it cannot start the agent again; then both
# removed.
cat > want <<'EOF2'
rc-service QUELTAEndpointAgentWatchdog status
rc-service QUELTAEndpointAgentWatchdog stop
rc-service QUELTAEndpointAgent status
rc-service QUELTAEndpointAgent stop
rc-service QUELTAEndpointAgent status
rc-update delete QUELTAEndpointAgent
rc-service QUELTAEndpointAgentWatchdog status
rc-update delete QUELTAEndpointAgentWatchdog
EOF2
cmp -s want "$OPENRC_STATE/log" || { fail "OpenRC calls of uninstall"; diff want "$OPENRC_STATE/log"; }
true
)sh",
                 "--openrc");
}

TEST(LifecycleSandbox, InstallAndUninstallUnderTheUpstartStandIn) {
  RUN_IN_SANDBOX(R"sh(
"$AGENT" install --intake-key K >out 2>err; st=$?
expect_status $st 0 "install"
lacks out "Failed to install the watchdog"
for s in QUELTAEndpointAgent QUELTAEndpointAgentWatchdog; do
  f=/etc/init/$s.conf
  [ -f $f ] || { fail "no job $f"; continue; }
  for line in 'start on filesystem or runlevel [2345]' 'stop on runlevel [!2345]' respawn 'respawn limit 10 5'               'kill signal INT' 'console none'; do
    grep -qxF "$line" $f || fail "$f lacks: $line"
  done
  [ -f "$UPSTART_STATE/running/$s" ] || fail "$s not started"
done
grep -qxF '	exec /opt/endpoint-agent/agent' /etc/init/QUELTAEndpointAgent.conf || fail "agent exec line"
grep -qxF '	exec /opt/endpoint-agent/agent "watchdog"' /etc/init/QUELTAEndpointAgentWatchdog.conf || fail "watchdog exec line"
grep -qxF 'description    "Queltaio Agent Watchdog"' /etc/init/QUELTAEndpointAgentWatchdog.conf || fail "watchdog description"
# Installing a job runs no initctl command: status, status, start for the
# agent, then status, start for the watchdog.
grep -v -e '^--version' "$UPSTART_STATE/log" > calls
cat > want <<'EOF2'
status QUELTAEndpointAgent
status QUELTAEndpointAgent
start QUELTAEndpointAgent
status QUELTAEndpointAgentWatchdog
start QUELTAEndpointAgentWatchdog
EOF2
cmp -s want calls || { fail "initctl calls of install"; diff want calls; }

: > "$UPSTART_STATE/log"
"$INSTALLED" uninstall >out 2>err; st=$?
expect_status $st 0 "uninstall"
for s in QUELTAEndpointAgent QUELTAEndpointAgentWatchdog; do
  [ -e /etc/init/$s.conf ] && fail "job $s left"
  [ -e "$UPSTART_STATE/running/$s" ] && fail "$s left running"
done
for d in /etc/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent /opt/endpoint-agent; do
  [ -e $d ] && fail "$d is still there"
done
grep -v -e '^--version' "$UPSTART_STATE/log" > calls
cat > want <<'EOF2'
status QUELTAEndpointAgentWatchdog
stop QUELTAEndpointAgentWatchdog
status QUELTAEndpointAgent
stop QUELTAEndpointAgent
status QUELTAEndpointAgent
status QUELTAEndpointAgentWatchdog
EOF2
cmp -s want calls || { fail "initctl calls of uninstall"; diff want calls; }
true
)sh",
                 "--upstart");
}

TEST(LifecycleSandbox, ReinstallOverARunningAgent) {
  RUN_IN_SANDBOX(R"sh(
"$AGENT" install --intake-key K --name first --region abc1 >/dev/null 2>&1; expect_status $? 0 "first install"
# The agent's audit collector cannot start in the sandbox, so it ends soon
# after its start; a stand-in process under its pid file is the running
# agent service that a second installation must stop first.
for _ in $(seq 1 300); do sysv_running QUELTAEndpointAgent || break; sleep 0.1; done
sleep 1000 &
standin=$!
echo $standin > /var/run/QUELTAEndpointAgent.pid
sysv_running QUELTAEndpointAgent || fail "the stand-in does not count as running"
cp "$AGENT" "$W/agent-copy"
# A registration of the watchdog cut off after its script: no run-level
# links. The installer finds the service installed; its status completes
# them.
rm -f /etc/rc?.d/[SK][0-9][0-9]QUELTAEndpointAgentWatchdog
# The service this installation starts is a stand-in too (the init script
# reads /etc/sysconfig/<name>): a real agent's start would remove the backup
# checked below, maybe before the check.
mkdir -p /etc/sysconfig
echo 'cmd="sleep 1000"' > /etc/sysconfig/QUELTAEndpointAgent
"$W/agent-copy" install --intake-key K2 >out 2>err; expect_status $? 0 "second install"
has out "QUELTAIO Endpoint Agent service is running, stopping it"
kill -0 $standin 2>/dev/null && fail "the running agent service was not stopped"
has out "Starting the service"
for l in 2 3 4 5; do [ -L /etc/rc$l.d/S50QUELTAEndpointAgentWatchdog ] || fail "rc$l.d/S50 not completed"; done
for l in 0 1 6; do [ -L /etc/rc$l.d/K02QUELTAEndpointAgentWatchdog ] || fail "rc$l.d/K02 not completed"; done
[ -f "$INSTALLED.old" ] || fail "no backup of the previous executable"
ls /opt/endpoint-agent | grep -q '\.new-' && fail "a temporary file was left: $(ls /opt/endpoint-agent)"
cmp -s "$W/agent-copy" "$INSTALLED" || fail "the new executable is not in place"
grep -qi '^intakekey: K2' "$CONF" || fail "intake key not rewritten: $(cat $CONF)"
grep -qi '^agentname: first' "$CONF" || fail "agent name not kept: $(cat $CONF)"
grep -qiE '^region: (""|)$' "$CONF" || fail "region not cleared: $(cat $CONF)"
[ "$(mode $CONF)" = 600 ] || fail "config mode $(mode $CONF)"
# The next start of the agent removes the backup (its housekeeping). Without
# an intake key it runs no audit collector and stays up in the sandbox.
sed -i '/^intakekey:/Id' "$CONF"
/etc/init.d/QUELTAEndpointAgent stop >/dev/null 2>&1
rm /etc/sysconfig/QUELTAEndpointAgent
/etc/init.d/QUELTAEndpointAgent start >/dev/null 2>&1
for _ in $(seq 1 300); do [ -e "$INSTALLED.old" ] || break; sleep 0.1; done
[ -e "$INSTALLED.old" ] && fail "the backup was not removed at the next start"

true
)sh",
                 "");
}

TEST(LifecycleSandbox, PlaybookRunnerEnrolment) {
  RUN_IN_SANDBOX(R"sh(
# Management test servers: one that enrols, one that answers 401. Their
# CAs join the intake's in the bundle the configuration names.
"$CNC_SERVER_BINARY" "$W/cnc-ca.pem" "$W/cnc.url" "$W/enrolled" &
"$CNC_SERVER_BINARY" "$W/cnc401-ca.pem" "$W/cnc401.url" "$W/enrolled401" 401 &
wait_file "$W/cnc.url"; wait_file "$W/cnc401.url"
cat "$W/intake-ca.pem" "$W/cnc-ca.pem" "$W/cnc401-ca.pem" > "$W/bundle.pem"
conf() { printf 'IntakeBatchUrl: %s\nCABundlePath: %s\nServerUrl: %s\n' "$(cat "$W/intake.url")" "$W/bundle.pem" "$1" > "$CONF"; }

conf "$(cat "$W/cnc401.url")"
"$AGENT" install --token T --playbook-runner >out 2>err; expect_status $? 1 "refused enrolment"
has out "Enrolling the playbook runner to Queltaio"
has out "Playbook runner enrollment failed. Is the token correct?"
[ -e /etc/init.d/QUELTAEndpointAgent ] && fail "the agent service was installed"
[ -e "$INSTALLED" ] && fail "the executable was copied"
[ -s "$W/enrolled401" ] && fail "an agent was enrolled"

conf "$(cat "$W/cnc.url")"
"$AGENT" install --token T --playbook-runner >out 2>err; expect_status $? 0 "enrolment"
wait_file "$W/enrolled"
[ "$(wc -l < "$W/enrolled")" = 1 ] || fail "enrolled: $(cat "$W/enrolled")"
[ -f /etc/endpoint-agent/signing_key.pem ] || fail "no signing key"
[ -e /etc/init.d/QUELTAEndpointAgent ] || fail "the agent service was not installed"
lacks out "Playbook runner enrollment failed"
true
)sh",
                 "");
}

// The update tests install the test-key build (its verification key is the
// test key pair made in the build tree) and serve signed or tampered
// releases from a local release server.
const char kUpdatePrelude[] = R"sh(
KEY="$TEST_RELEASE_PRIVATE_KEY"
"$AGENT_TESTKEY_BINARY" install --intake-key K >/dev/null 2>&1; expect_status $? 0 "install"
cp "$INSTALLED" "$W/installed-before"
REL="$W/release/v1/xdr-agent/download"
mkdir -p "$REL"
"$SANDBOX_DIR/release-server" "$W/release" "$W/release.port" &
wait_file "$W/release.port"
printf 'ServerUrl: http://127.0.0.1:%s\n' "$(cat "$W/release.port")" >> "$CONF"
# publish NAME VERSION SIGNATURE-MODE [PRINTED-VERSION]: a script printing
# its version, signed (good, other, badb64) with the test key.
publish() {
  name=$1 version=$2 how=$3 printed=${4:-$2}
  printf '#!/bin/sh\necho "Version: %s"\necho "Agent ID: test"\n' "$printed" > "$W/payload"
  case $how in
    good) openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1 -sign "$KEY" -out "$W/sig" "$W/payload" ;;
    other) printf 'other bytes' | openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1 -sign "$KEY" -out "$W/sig" ;;
  esac
  sig=$(base64 -w0 "$W/sig")
  [ "$how" = badb64 ] && sig='not*base64'
  rm -f "$REL"/*
  [ "$name" = "missing" ] || cp "$W/payload" "$REL/$(basename "$name")"
  [ "$name" = "missing" ] && name=agent-missing
  printf '{"name":"%s","version":"%s","signature":"%s","distribution":"linux"}' "$name" "$version" "$sig" \
    > "$REL/agent-latest-release-linux.json"
}
unchanged() {
  cmp -s "$W/installed-before" "$INSTALLED" || fail "$1: the installed executable changed"
  [ -z "$(ls -A /var/lib/endpoint-agent/downloads 2>/dev/null)" ] || fail "$1: downloads not empty: $(ls /var/lib/endpoint-agent/downloads)"
}
)sh";

TEST(LifecycleSandbox, ManualUpdateInstallsASignedReleaseAndRefusesTamperedOnes) {
  RUN_IN_SANDBOX(std::string(kUpdatePrelude) + R"sh(
for variant in other badb64 traversal printed prerelease missing; do
  case $variant in
    other) publish agent-v99 v99.0.0+0123 other; line="Signature verification failed" ;;
    badb64) publish agent-v99 v99.0.0+0123 badb64; line="Impossible to decode base64 signature" ;;
    traversal) publish ../agent-v99 v99.0.0+0123 good; line="Invalid file name in the version response" ;;
    printed) publish agent-v99 v99.0.0+0123 good v98.0.0; line="Couldn't validate the version of the new agent binary" ;;
    # An older pre-release of the announced version: not that version.
    prerelease) publish agent-v99 v99.0.0 good v99.0.0-rc1+0123; line="Couldn't validate the version of the new agent binary" ;;
    missing) publish missing v99.0.0+0123 good; line="Response returned an error status code" ;;
  esac
  : > "$SYSTEMCTL_STATE/log"
  "$INSTALLED" update >out 2>err; expect_status $? 0 "update ($variant)"
  has out "$line"
  unchanged "$variant"
  grep -q '^restart' "$SYSTEMCTL_STATE/log" && fail "$variant: a service was restarted"
done
[ -e /opt/agent-v99 ] && fail "the traversal name was written"

publish agent-v99 v99.0.0+0123 good
: > "$SYSTEMCTL_STATE/log"
"$INSTALLED" update >out 2>err; expect_status $? 0 "update"
has out "Signature is valid"
cmp -s "$W/payload" "$INSTALLED" || fail "the signed release is not installed"
[ "$(mode $INSTALLED)" = 755 ] || fail "mode $(mode $INSTALLED)"
cmp -s "$W/installed-before" "$INSTALLED.old" || fail "the previous executable was not kept as .old"
grep -v '^--version' "$SYSTEMCTL_STATE/log" | grep '^restart' > restarts
printf 'restart QUELTAEndpointAgentWatchdog.service\nrestart QUELTAEndpointAgent.service\n' > want
cmp -s want restarts || { fail "restarts"; cat "$SYSTEMCTL_STATE/log"; }
true
)sh",
                 "--systemd");
}

TEST(LifecycleSandbox, TheVersionTestRunByTheInstalledAgentRegistersTheWatchdog) {
  RUN_IN_SANDBOX(std::string(kUpdatePrelude) + R"sh(
# The release prints its version, then becomes an agent executable run with
# "--version" whose parent is still the installed agent (exec keeps the
# process): that start installs and starts the missing watchdog service.
"$INSTALLED" service stop >/dev/null 2>&1
rm -f /etc/systemd/system/QUELTAEndpointAgentWatchdog.service "$SYSTEMCTL_STATE/active/QUELTAEndpointAgentWatchdog.service"
cp "$AGENT_TESTKEY_BINARY" "$W/real-agent"
printf '#!/bin/sh\necho "Version: v99.0.0+0123"\ntouch %s\nexec %s --version >/dev/null\n' "$W/testrun-started" "$W/real-agent" > "$W/payload"
openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1 -sign "$KEY" -out "$W/sig" "$W/payload"
cp "$W/payload" "$REL/agent-v99"
printf '{"name":"agent-v99","version":"v99.0.0+0123","signature":"%s"}' "$(base64 -w0 "$W/sig")" \
  > "$REL/agent-latest-release-linux.json"
: > "$SYSTEMCTL_STATE/log"
# Another process holds the service set-up lock while the version test
# runs: the registration waits for it.
(
  flock -x 9
  for _ in $(seq 1 600); do [ -e "$W/testrun-started" ] && break; sleep 0.1; done
  sleep 0.5
  echo "-- lock released" >> "$SYSTEMCTL_STATE/log"
) 9>/var/lib/endpoint-agent/service-setup.lock &
holder=$!
"$INSTALLED" update >out 2>err; expect_status $? 0 "update"
wait $holder
has out "Signature is valid"
[ -f /etc/systemd/system/QUELTAEndpointAgentWatchdog.service ] || fail "the watchdog unit was not installed again"
released_at=$(grep -n '^-- lock released' "$SYSTEMCTL_STATE/log" | cut -d: -f1)
registered_at=$(grep -n 'QUELTAEndpointAgentWatchdog.service' "$SYSTEMCTL_STATE/log" | head -1 | cut -d: -f1)
[ -n "$released_at" ] && [ -n "$registered_at" ] && [ "$released_at" -lt "$registered_at" ] ||
  { fail "the registration did not wait for the set-up lock"; cat "$SYSTEMCTL_STATE/log"; }
grep -v -e '^--version' -e '^-- lock' "$SYSTEMCTL_STATE/log" > calls
# Registered and started during the version test, before the restarts.
first_restart=$(grep -n '^restart' calls | head -1 | cut -d: -f1)
enable_at=$(grep -n '^enable QUELTAEndpointAgentWatchdog.service' calls | head -1 | cut -d: -f1)
start_at=$(grep -n '^start QUELTAEndpointAgentWatchdog.service' calls | head -1 | cut -d: -f1)
[ -n "$enable_at" ] && [ -n "$start_at" ] && [ -n "$first_restart" ] && [ "$start_at" -lt "$first_restart" ] ||
  { fail "watchdog registration"; cat calls; }
true
)sh",
                 "--systemd");
}

TEST(LifecycleSandbox, TheUpdateWatcherRestartExitsZero) {
  RUN_IN_SANDBOX(std::string(kUpdatePrelude) + R"sh(
# The release says when its version test begins and takes a while to end.
printf '#!/bin/sh\necho "Version: v99.0.0+0123"\necho "Agent ID: test"\ntouch %s\nsleep 2\n' "$W/testrun-started" > "$W/payload"
openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1 -sign "$KEY" -out "$W/sig" "$W/payload"
cp "$W/payload" "$REL/agent-v99"
printf '{"name":"agent-v99","version":"v99.0.0+0123","signature":"%s"}' "$(base64 -w0 "$W/sig")" \
  > "$REL/agent-latest-release-linux.json"
# The agent in the foreground (interactive; without an intake key, so no
# audit collector that the sandbox would refuse): the watcher's first check
# installs the release and the restart ends the process with status 0.
sed -i '/^intakekey:/Id' "$CONF"
# The start-of-run housekeeping waits for the service set-up lock (held
# here) until the release's version test has begun, then does its file
# clean-ups while the download is still to be put in place: they must not
# take it away.
(
  flock -x 9
  echo held > "$W/locked"
  for _ in $(seq 1 600); do [ -e "$W/testrun-started" ] && break; sleep 0.1; done
) 9>/var/lib/endpoint-agent/service-setup.lock &
holder=$!
wait_file "$W/locked"
"$INSTALLED" >out 2>err &
pid=$!
for _ in $(seq 1 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && { fail "the agent did not end"; kill -9 $pid; }
wait $pid; expect_status $? 0 "restart after update"
wait $holder
has "$LOG" '"message":"Exiting service so it can be restarted by the system"'
has "$LOG" '"message":"Update Watcher stopped"'
has "$LOG" '"message":"Stopping the agent"'
cmp -s "$W/payload" "$INSTALLED" || fail "the signed release is not installed"
grep -q '^restart QUELTAEndpointAgentWatchdog' "$SYSTEMCTL_STATE/log" || fail "the watchdog was not restarted"
true
)sh",
                 "--systemd");
}

#else

TEST(LifecycleSandboxSlow, WatchdogStartsAStoppedAgentAtItsFirstCheck) {
  RUN_IN_SANDBOX(R"sh(
"$AGENT" install --intake-key K >/dev/null 2>&1; expect_status $? 0 "install"
sysv_running QUELTAEndpointAgentWatchdog || fail "the watchdog does not run"
# The install's start has written its first line before the stop, so the
# count below is a number and the watchdog's start adds one to it.
wait_for "$LOG" '"message":"Starting Agent"' 60
/etc/init.d/QUELTAEndpointAgent stop >/dev/null 2>&1
sysv_running QUELTAEndpointAgent && fail "the agent still runs"
starts=$(grep -c '"message":"Starting Agent"' "$LOG")
# The first check comes 60 s after the watchdog started; it starts the
# agent and says so to the intake.
wait_for "$W/intake.out" "Service QUELTAEndpointAgent is not running, starting it" 120
wait_for "$W/intake.out" "Service QUELTAEndpointAgent started" 30
for _ in $(seq 1 300); do [ "$(grep -c '"message":"Starting Agent"' "$LOG")" -gt "$starts" ] && break; sleep 0.1; done
[ "$(grep -c '"message":"Starting Agent"' "$LOG")" -gt "$starts" ] || fail "the agent did not start again"
lacks "$W/intake.out" '"reason":"Starting watchdog"'
true
)sh",
                 "");
}

#endif

}  // namespace
