// The agent executable end to end. Each test runs a shell script inside
// the service sandbox (tests/sandbox/run-in-sandbox.sh: private mount and
// PID namespaces, throw-away /etc, /opt, /var and /run), so installing,
// starting and stopping services never touches the host. A script prints
// "FAIL: ..." for each failed check and exits non-zero.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "program/agent_script.h"
#include "support/sandbox_script.h"

namespace {

using testsupport::SandboxUsable;

// `standin` is the sandbox's init-system stand-in option ("--systemd",
// "--openrc", "--upstart") or "".
testsupport::SandboxResult InSandbox(const std::string& body, const std::string& standin) {
  return agentscript::RunAgentScript("", standin, body);
}

TEST(AgentEndToEnd, VersionAndValidationNeverReadTheConfiguration) {
  RUN_IN_SANDBOX(R"sh(
# A configuration that cannot be read: reading it would end with status 1.
printf 'IntakeKey: [unclosed\n' > "$CONF"
out=$("$AGENT" --version 2>err); st=$?
expect_status $st 0 "--version"
[ "$(printf '%s\n' "$out" | wc -l)" = 2 ] || fail "--version printed: $out"
printf '%s\n' "$out" | sed -n 1p | grep -qE '^Version: v[0-9]+\.[0-9]+\.[0-9]+' || fail "version line: $out"
printf '%s\n' "$out" | sed -n 2p | grep -qE '^Agent ID: .+' || fail "agent id line: $out"
[ -s err ] && fail "--version wrote to standard error: $(cat err)"

check() {
  want="$1"; shift
  "$AGENT" "$@" >out 2>err; st=$?
  expect_status $st 255 "$*"
  [ "$(tail -n 1 err)" = "error: $want" ] || fail "$*: standard error ends with '$(tail -n 1 err)'"
  head -n 1 err | grep -q '^Usage: agent' || fail "$*: no usage first"
  [ -s out ] && fail "$*: wrote to standard output"
}
check "An intake key or a token must be specified" install
check "--intake-key must be specified when using --event-collector" install --event-collector
check "Either --intake-key or --token must be specified when using --playbook-runner" install --playbook-runner
check "--region must be composed of 3 letters followed by 1 number" install --intake-key k --region ab12
check "--region must be composed of 3 letters followed by 1 number" install --intake-key k --region abc1.example.org
check "--intake-key must be specified when using --compliance-collector" install --token t --compliance-collector
check "Invalid action. Allowed actions are: start, stop, restart, install, uninstall" service reload
"$AGENT" frobnicate >/dev/null 2>err; expect_status $? 255 "unknown subcommand"
[ -e "$LOG" ] && fail "a log file was written: $(cat $LOG)"
true
)sh",
                 "");
}

TEST(AgentEndToEnd, UnreadableConfigurationEndsWithStatusOne) {
  RUN_IN_SANDBOX(R"sh(
for mode in "" update "service stop" watchdog; do
  rm -rf /var/log/endpoint-agent
  "$AGENT" $mode >out 2>err; st=$?
  expect_status $st 1 "mode '$mode'"
  has out "Impossible to read the configuration file. Is the agent installed?"
  has "$LOG" '"level":"error"'
  has "$LOG" '"message":"Impossible to read the configuration file. Is the agent installed?"'
done
)sh",
                 "");
}

// A configuration whose alias refers to a node that holds it, or that
// nests past the bound, is refused by every mode that reads the file like
// any unreadable one (status 1 and the message, the reason in the log),
// never by a crash; --version never reads it.
TEST(AgentEndToEnd, SelfReferencingConfigurationEndsEveryModeWithStatusOne) {
  RUN_IN_SANDBOX(R"sh(
deep="IntakeKey: $(printf '%.0s[' $(seq 100))x$(printf '%.0s]' $(seq 100))"
check_conf() {
  printf '%s\n' "$1" > "$CONF"
  for mode in "" update "service stop" uninstall watchdog; do
    rm -rf /var/log/endpoint-agent
    timeout 60 "$AGENT" $mode >out 2>err; st=$?
    expect_status $st 1 "'$1', mode '$mode'"
    has out "Impossible to read the configuration file. Is the agent installed?"
    has "$LOG" '"message":"Impossible to read the configuration file. Is the agent installed?"'
    has "$LOG" "$2"
  done
  out=$("$AGENT" --version 2>err); st=$?
  expect_status $st 0 "'$1', --version"
  printf '%s\n' "$out" | sed -n 1p | grep -qE '^Version: v' || fail "'$1', --version printed: $out"
  [ "$(cat "$CONF")" = "$1" ] || fail "'$1': the file was changed"
}
check_conf 'IntakeKey: &k [*k]' 'an alias refers to a node that holds it'
check_conf 'Roles: &r [*r]' 'an alias refers to a node that holds it'
check_conf '&m {IntakeKey: k, self: *m}' 'an alias refers to a node that holds it'
check_conf "$deep" 'nests deeper than 64 levels'
)sh",
                 "");
}

TEST(AgentEndToEnd, ForegroundRunStartsAndStopsOnSigterm) {
  RUN_IN_SANDBOX(R"sh(
printf 'LogLevel: info\n' > "$CONF"
"$AGENT" >out 2>err &
pid=$!
wait_for "$LOG" '"message":"Starting Agent"' 60
wait_for "$LOG" '"message":"Starting update watcher"' 10
grep -F '"message":"Starting Agent"' "$LOG" | grep -q '"agent_version":"v' || fail "no agent_version"
grep -F '"message":"Starting Agent"' "$LOG" | grep -q '"AutoUpdate":true' || fail "no AutoUpdate"
grep -F '"message":"Starting Agent"' "$LOG" | grep -q "\"Hostname\":\"$(hostname)\"" || fail "no Hostname"
kill -TERM $pid
wait $pid; st=$?
expect_status $st 0 "stop on SIGTERM"
has "$LOG" '"message":"Stopping the agent"'
# The console got the same lines in human form.
has out "Starting Agent"
# Not in the event-collector role: no pipeline ran.
lacks "$LOG" "Event pipeline"
)sh",
                 "");
}

// The update check starts at once and looks up the server's name. A stop
// while the name server never answers ends the agent at once: it does not
// wait for the resolver's own time limit (30 s here), which would hold a
// System V stop past the 10 s its init script waits.
TEST(AgentEndToEnd, StopIsNotHeldByAnUnansweredNameLookup) {
  RUN_IN_SANDBOX(R"sh(
# A name server on a loopback address of its own that takes every query
# and answers none; it notes each query it takes.
/usr/bin/python3 -c '
import random, socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    addr = "127.%d.%d.%d" % (random.randint(20, 250), random.randint(1, 250), random.randint(1, 250))
    try:
        s.bind((addr, 53))
        break
    except OSError:
        pass
with open("/run/dns.addr.tmp", "w") as f:
    f.write(addr)
import os
os.rename("/run/dns.addr.tmp", "/run/dns.addr")
with open("/run/dns.queries", "ab", buffering=0) as f:
    while True:
        s.recv(65536)
        f.write(b"query\n")
' &
wait_for /run/dns.addr 127. 30
printf 'nameserver %s\noptions timeout:30 attempts:1\n' "$(cat /run/dns.addr)" > /etc/resolv.conf
printf 'LogLevel: debug\n' > "$CONF"
"$AGENT" >out 2>err &
pid=$!
wait_for /run/dns.queries query 60
kill -TERM $pid
# Well inside the resolver's 30 s: the stop is not waiting for it.
for _ in $(seq 1 150); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then
  fail "the agent still runs 15 s after SIGTERM"
  kill -KILL $pid
  cat "$LOG"
else
  wait $pid; st=$?
  expect_status $st 0 "stop on SIGTERM"
  has "$LOG" '"message":"Update Watcher stopped"'
fi
)sh",
                 "");
}

TEST(AgentEndToEnd, AuditCollectorThatCannotStartEndsWithStatusOne) {
  // The kernel refuses audit requests from the sandbox's PID namespace, so
  // the audit collector cannot be made: the agent stops with status 1.
  RUN_IN_SANDBOX(R"sh(
printf 'IntakeKey: k-e2e\nRoles: [event-collector]\nIntakeBatchUrl: http://127.0.0.1:9/batch\n' > "$CONF"
timeout 30 "$AGENT" >out 2>err; st=$?
expect_status $st 1 "audit collector failure"
has "$LOG" '"message":"could not initialize Audit collector"'
has "$LOG" '"message":"The program encountered an error and must exits"'
has "$LOG" '"message":"Stopping the agent"'
lacks "$LOG" '"message":"Event pipeline stopped"'
)sh",
                 "");
}

TEST(AgentEndToEnd, ServiceActionsDriveSystemV) {
  RUN_IN_SANDBOX(R"sh(
# The agent started by its init script is not interactive: it logs to the
# local system log, so one listens here (in the sandbox's own /run).
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/run/syslog")
open("/run/syslog.ready", "w").write("ready")
with open("/run/syslog.txt", "ab", buffering=0) as f:
    while True:
        f.write(s.recv(65536) + b"\n")
' &
wait_for /run/syslog.ready ready 30
mkdir -p /opt/endpoint-agent
cp "$AGENT" /opt/endpoint-agent/agent
A=/opt/endpoint-agent/agent
printf 'LogLevel: info\n' > "$CONF"
svc() { "$A" service "$1" >out 2>&1; expect_status $? 0 "service $1"; }

svc start;     has out "Exiting with error"
svc uninstall; has out "Exiting with error"
svc install
[ -x /etc/init.d/QUELTAEndpointAgent ] || fail "no init script"
[ -L /etc/rc3.d/S50QUELTAEndpointAgent ] || fail "no run-level link"
svc install;   has out "Service is already install."
# The script ends a second after it started the agent in the background:
# the agent, which looks at its parent at once, finds the script still
# running, as on a loaded host. Started by its init script all the same, it
# must not take itself for interactive (console lines into the script's
# output file, "Stopping Agent" lost to the system log).
sed -i 's|^\( *\)echo \$! > "\$pid_file"$|&; sleep 1|' /etc/init.d/QUELTAEndpointAgent
grep -q 'pid_file"; sleep 1$' /etc/init.d/QUELTAEndpointAgent || fail "the start line of the script was not found"
svc start
wait_for "$LOG" '"message":"Starting Agent"' 60
pid1=$(cat /var/run/QUELTAEndpointAgent.pid)
kill -0 "$pid1" || fail "agent not running after start"
svc restart
wait_for /run/syslog.txt "Stopping Agent" 60
# The new agent has started (and taken the stop signals) before its console
# output is looked at and before it is stopped.
wait_count "$LOG" '"message":"Starting Agent"' 2 60
lacks /var/log/QUELTAEndpointAgent.log "Starting Agent"
pid2=$(cat /var/run/QUELTAEndpointAgent.pid)
[ "$pid1" != "$pid2" ] || fail "restart kept pid $pid1"
kill -0 "$pid2" || fail "agent not running after restart"
svc stop
# The script's stop succeeds once the process has ended (it gives up, and
# the action fails, when the process still runs after 10 s).
lacks out "Exiting with error"
kill -0 "$pid2" 2>/dev/null && fail "agent still running after stop"
wait_count "$LOG" '"message":"Stopping the agent"' 2 30
# The system log takes its lines from another process: wait for it.
wait_count /run/syslog.txt "Stopping Agent" 2 60
svc uninstall
[ -e /etc/init.d/QUELTAEndpointAgent ] && fail "init script left"
svc stop;      has out "Exiting with error"
true
)sh",
                 "");
}

TEST(AgentEndToEnd, SystemdUnitRestartDelayIsRewritten) {
  RUN_IN_SANDBOX(R"sh(
printf 'LogLevel: info\n' > "$CONF"
unit=/etc/systemd/system/QUELTAEndpointAgent.service
mkdir -p /etc/systemd/system
for before in 120s 50ms; do
  rm -rf /var/log/endpoint-agent; : > "$SYSTEMCTL_STATE/log"
  printf '[Service]\nRestart=always\nRestartSec=%s\n' "$before" > "$unit"
  # The housekeeping rewrites the unit before it removes old executables:
  # the backup's removal marks its end.
  mkdir -p /opt/endpoint-agent; : > /opt/endpoint-agent/agent.old
  "$AGENT" >out 2>err &
  pid=$!
  for _ in $(seq 1 200); do [ -e /opt/endpoint-agent/agent.old ] || break; sleep 0.1; done
  [ -e /opt/endpoint-agent/agent.old ] && fail "the housekeeping did not remove agent.old"
  kill -TERM $pid; wait $pid; expect_status $? 0 "stop"
  [ "$(grep '^RestartSec=' $unit)" = "RestartSec=50ms" ] || fail "unit: $(cat $unit)"
  if [ "$before" = 120s ]; then
    has "$LOG" '"message":"Service definition must be updated"'
    has "$LOG" '"message":"Service definition updated"'
    has "$SYSTEMCTL_STATE/log" "daemon-reload"
  else
    lacks "$LOG" "Service definition"
    lacks "$SYSTEMCTL_STATE/log" "daemon-reload"
  fi
done
)sh",
                 "--systemd");
}

TEST(AgentEndToEnd, ServiceActionsDriveOpenRC) {
  RUN_IN_SANDBOX(R"sh(
printf 'LogLevel: info\n' > "$CONF"
svc() { "$AGENT" service "$1" >out 2>&1; expect_status $? 0 "service $1"; }
script=/etc/init.d/QUELTAEndpointAgent

svc install
[ -x "$script" ] || fail "no executable init script"
[ "$(stat -c %a "$script")" = 755 ] || fail "script mode $(stat -c %a "$script")"
printf '%s\n' '#!/sbin/openrc-run' 'supervisor=supervise-daemon' 'name="QUELTAIO Endpoint Agent"' \
  'description="QUELTAIO Endpoint Agent collecting events from the host"' 'command=/opt/endpoint-agent/agent' \
  'name=$(basename $(readlink -f $command))' \
  'supervise_daemon_args="--stdout /var/log/${name}.log --stderr /var/log/${name}.err"' '' '' > want
cmp -s want "$script" || { fail "script differs"; diff want "$script"; }
svc install;   has out "Service is already install."
svc start
svc restart
svc stop
svc uninstall
[ -e "$script" ] && fail "init script left"
svc stop;      has out "Exiting with error"
printf '%s\n' 'rc-update add QUELTAEndpointAgent' 'rc-service QUELTAEndpointAgent status' \
  'rc-service QUELTAEndpointAgent start' \
  'rc-service QUELTAEndpointAgent stop' 'rc-service QUELTAEndpointAgent start' \
  'rc-service QUELTAEndpointAgent stop' \
  'rc-update delete QUELTAEndpointAgent' \
  'rc-service QUELTAEndpointAgent stop' 'rc-service QUELTAEndpointAgent status' > want
cmp -s want "$OPENRC_STATE/log" || { fail "command sequence"; diff want "$OPENRC_STATE/log"; }
true
)sh",
                 "--openrc");
}

TEST(AgentEndToEnd, ServiceActionsDriveUpstart) {
  RUN_IN_SANDBOX(R"sh(
printf 'LogLevel: info\n' > "$CONF"
umask 022
svc() { "$AGENT" service "$1" >out 2>&1; expect_status $? 0 "service $1"; }
job=/etc/init/QUELTAEndpointAgent.conf

svc install
[ "$(stat -c %a "$job")" = 644 ] || fail "job mode $(stat -c %a "$job")"
printf '# QUELTAIO Endpoint Agent collecting events from the host\n\ndescription    "QUELTAIO Endpoint Agent"\n\nkill signal INT\n\n\nstart on filesystem or runlevel [2345]\nstop on runlevel [!2345]\n\n\n\nrespawn\nrespawn limit 10 5\numask 022\n\nconsole none\n\npre-start script\n    test -x /opt/endpoint-agent/agent || { stop; exit 0; }\nend script\n\n# Start\nscript\n\t\n\t\n\tif [ -f "/etc/sysconfig/QUELTAEndpointAgent" ]; then\n\t\tset -a\n\t\tsource /etc/sysconfig/QUELTAEndpointAgent\n\t\tset +a\n\tfi\n\n\texec /opt/endpoint-agent/agent\nend script\n' > want
cmp -s want "$job" || { fail "job differs"; diff want "$job"; }
svc install;   has out "Service is already install."
svc start
svc restart
svc stop
svc uninstall
[ -e "$job" ] && fail "job file left"
svc stop;      has out "Exiting with error"
printf '%s\n' --version --version 'status QUELTAEndpointAgent' 'start QUELTAEndpointAgent' \
  'restart QUELTAEndpointAgent' 'stop QUELTAEndpointAgent' \
  'stop QUELTAEndpointAgent' 'status QUELTAEndpointAgent' > want
cmp -s want "$UPSTART_STATE/log" || { fail "command sequence"; diff want "$UPSTART_STATE/log"; }
true
)sh",
                 "--upstart");
}

}  // namespace
