#!/usr/bin/env bash
# Runs the agent on this machine, in the foreground, against the real kernel
# and a local HTTPS intake that prints every event it receives.
#
# Usage (as root):
#   scripts/run-agent.sh [--build-dir DIR] [--no-deps] [--no-build] [--run-dir DIR] [--no-lock]
#                        [KEY=VALUE ...] [-- COMMAND [ARGS...]]
#
#   --build-dir DIR  build tree to use (default build/release under the checkout)
#   --no-deps        do not run scripts/install-deps.sh
#   --no-build       use the binaries already in the build tree
#   --run-dir DIR    keep the run's files in DIR (made if missing, kept at the
#                    end): agent.log, intake.log, agent.pid, config.yaml,
#                    ca.pem, received.jsonl (the events, with -- COMMAND)
#   --no-lock        the caller already holds the machine-wide audit lock
#   KEY=VALUE        extra config.yaml line "KEY: VALUE" (replaces a default key)
#   -- COMMAND       once the agent is collecting, run COMMAND (its output on
#                    standard error), wait (at most 15 s) for its own
#                    execution event, then stop everything (instead of
#                    waiting for Ctrl-C)
#
# Exit status: COMMAND's when it failed; otherwise 0 when the agent collected,
# delivered at least one event and stopped cleanly, and 1 when it ended by
# itself, never started collecting (60 s at most), delivered nothing, or the
# intake failed. The reason and the agent's last log lines go to standard
# error.
#
# Steps: installs the Debian packages, builds the agent and local-intake in
# an optimised build (Ninja rebuilds only what changed), starts local-intake
# on 127.0.0.1 with a throw-away CA, and runs the agent in the
# event-collector role in a private mount namespace: /etc and /var/log are
# private overlays and /run a private copy (so the watchdog service the
# agent sets up at start never reaches the host's init system, and what its
# init script writes beside the host's logs stays in the namespace), and
# /etc/endpoint-agent, /var/lib/endpoint-agent, /var/log/endpoint-agent and
# /opt/endpoint-agent are temporary file systems: the host's /etc, /opt and
# /var, and the top level of its /run, are never written. The agent stays
# in the initial PID and network namespaces, because the kernel answers
# audit control requests only there and sends multicast audit records only
# there.
#
# The events go to standard output, one JSON line each, and nothing else
# does: the package installation's and the build's output, COMMAND's own
# output and the script's lines go to standard error, and the agent's own
# console log to a file named at start. The script says when the agent
# is collecting (its audit rules loaded, registered with the kernel) and when
# events start flowing. Ctrl-C (SIGINT) or SIGTERM stops the agent, lets it
# deliver what it holds, then stops the intake, and the script says how many
# events arrived. The machine-wide audit lock (the one the kernel tests take)
# is held for the whole run. Once the agent has stopped, the kernel's audit
# settings and rules are set back as found.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
audit_lock=/run/lock/endpoint-agent-audit.lock
ready_wait=60  # seconds for the agent to start collecting
event_wait=15  # seconds for COMMAND's execution event once it ended
# What the audit collector logs once the kernel hands it records, and what
# the intake shipper logs when a batch does not go through.
collecting_line="Collecting audit events"
delivery_failed_line="HTTP request to send logs to QUELTAIO failed"

# ---- inside the private mount namespace: make the directories, exec the agent
if [ "${1:-}" = "--inner" ]; then
  run="$2"
  agent="$3"
  mount -t tmpfs -o mode=0700 run-agent "$run/ns"
  overlaid=" "
  # Writes under $1 go to a layer in this namespace's tmpfs.
  overlay() {
    local layer
    layer="$run/ns/$(echo "$1" | tr / _)"
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$layer/upper,workdir=$layer/work" "$1"
    overlaid="$overlaid$1 "
  }
  # The agent's start-of-run housekeeping installs its watchdog service
  # (init script and links, or a unit): they land in this layer. The
  # service's output files go to /var/log (QUELTAEndpointAgentWatchdog.log
  # and .err beside the host's logs): a layer too, whether or not the host
  # has a /var/log/endpoint-agent.
  overlay /etc
  overlay /var/log
  # ... and starts it, which writes a PID file in /run. /run cannot be an
  # overlay (a socket seen through one refuses connections): a fresh /run
  # gets the host's directories, sockets and links bound back, not its
  # top-level files (PID files), so new files stay here.
  mkdir "$run/ns/host-run"
  mount --rbind /run "$run/ns/host-run"
  mount -t tmpfs -o mode=0755 run-agent-run /run
  for e in "$run/ns/host-run"/* "$run/ns/host-run"/.[!.]*; do
    name="${e##*/}"
    # mount(8)'s own table stays with this namespace's mounts.
    [ "$name" != mount ] || continue
    if [ -L "$e" ]; then
      cp -P "$e" "/run/$name"
    elif [ -d "$e" ]; then
      mkdir -p "/run/$name"
      mount --rbind "$e" "/run/$name"
    elif [ -S "$e" ]; then
      : >"/run/$name"
      mount --bind "$e" "/run/$name"
    fi
  done
  for d in /etc/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent /opt/endpoint-agent; do
    if [ ! -d "$d" ]; then
      # The mount point must exist: make it in a private layer over the
      # parent, so the host's directory is not changed.
      parent="$(dirname "$d")"
      case "$overlaid" in
        *" $parent "*) ;;
        *) overlay "$parent" ;;
      esac
      mkdir -p "$d"
    fi
    # Empty, whatever an installed agent keeps there.
    mount -t tmpfs -o mode=0755 endpoint-agent "$d"
  done
  install -m 0600 "$run/config.yaml" /etc/endpoint-agent/config.yaml
  cd /var/lib/endpoint-agent
  exec "$agent"
fi

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'; }

build_dir="$root/build/release"
deps=1
build=1
lock=1
run_dir=""
extra=()
command=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$(realpath -m "${2:?--build-dir needs a directory}")"; shift 2 ;;
    --build-dir=*) build_dir="$(realpath -m "${1#*=}")"; shift ;;
    --no-deps) deps=0; shift ;;
    --no-build) build=0; shift ;;
    --no-lock) lock=0; shift ;;
    --run-dir) run_dir="$(realpath -m "${2:?--run-dir needs a directory}")"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; command=("$@"); break ;;
    [A-Za-z]*=*) extra+=("$1"); shift ;;
    *) echo "run-agent: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ "${#command[@]}" = 0 ] && [ "${1:-}" = "--" ]; then
  echo "run-agent: -- needs a command" >&2
  exit 2
fi

# Standard output is for the events alone: the intake gets it (kept as fd 3
# until the intake starts), every other command the script runs and every
# line it says goes to standard error.
exec 3>&1 1>&2

if [ "$(id -u)" != 0 ]; then
  echo "run-agent: must run as root (the agent programs the kernel's audit system)" >&2
  exit 1
fi

# The setup steps do not get fd 3: a daemon a package starts would hold
# standard output open.
if [ "$deps" = 1 ]; then
  "$here/install-deps.sh" 3>&-
fi
if [ "$build" = 1 ]; then
  # An optimised build: the agent executable's debug information goes to
  # agent.debug beside it (see src/CMakeLists.txt).
  if [ -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build_dir" >/dev/null 3>&-
  else
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null 3>&-
  fi
  cmake --build "$build_dir" --target agent local-intake 3>&-
fi
agent="$build_dir/src/agent"
intake="$build_dir/tools/local-intake/local-intake"
for b in "$agent" "$intake"; do
  [ -x "$b" ] || { echo "run-agent: $b is missing (build first, or drop --no-build)" >&2; exit 1; }
done

if [ -n "$run_dir" ]; then
  case "$run_dir/" in
    /run/*) echo "run-agent: --run-dir cannot be under /run (the agent gets a /run of its own)" >&2; exit 2 ;;
  esac
  mkdir -p "$run_dir"
  run="$run_dir"
  keep_run=1
  rm -f "$run/ready" "$run/agent.pid" "$run/tick"
else
  run="$(mktemp -d /tmp/run-agent.XXXXXX)"
  keep_run=0
fi
mkdir -p "$run/ns"
# A pipe nobody writes to: `read -t` on it is a sleep that runs no program,
# so the script's own waiting makes no execution events.
mkfifo "$run/tick"
exec 8<>"$run/tick"
pause() { read -r -t "$1" -u 8 _ || true; }

intake_pid=""
agent_pid=""
failed=0
audit_saved=""
audit_had_rules=1
# The agent, as the audit daemon, enables auditing, sets the failure mode
# and backlog limit and replaces the rules; the kernel keeps all that after
# it stops. Put back what was found (rules included), unless another daemon
# owned the kernel (the agent then only listened and changed nothing).
restore_audit() {
  [ -n "$audit_saved" ] || return 0
  local saved="$audit_saved"
  audit_saved=""
  get() { printf '%s\n' "$saved" | awk -v k="$1" '$1 == k { print $2 }'; }
  [ "$(get pid)" = 0 ] || return 0
  # The rules: none, as found, or the ones found loaded again.
  auditctl -D >/dev/null 2>&1 || true
  if [ "$audit_had_rules" = 1 ] && ! auditctl -R "$run/audit-rules.before" >/dev/null 2>&1; then
    # auditctl stops at the first rule it cannot load: one at a time.
    auditctl -D >/dev/null 2>&1 || true
    local rule lost=0
    while IFS= read -r rule; do
      [ -n "$rule" ] || continue
      printf '%s\n' "$rule" >"$run/audit-rule.one"
      auditctl -R "$run/audit-rule.one" >/dev/null 2>&1 || lost=1
    done <"$run/audit-rules.before"
    if [ "$lost" = 1 ]; then
      keep_run=1
      echo "run-agent: some of the kernel's audit rules found at start could not be loaded again" \
        "(they were: $run/audit-rules.before)" >&2
    fi
  fi
  local v
  v="$(get enabled)"; [ -z "$v" ] || [ "$v" = 2 ] || auditctl -e "$v" >/dev/null 2>&1 || true
  v="$(get failure)"; [ -z "$v" ] || [ "$v" = 2 ] || auditctl -f "$v" >/dev/null 2>&1 || true
  v="$(get backlog_limit)"; [ -z "$v" ] || auditctl -b "$v" >/dev/null 2>&1 || true
  v="$(get rate_limit)"; [ -z "$v" ] || auditctl -r "$v" >/dev/null 2>&1 || true
  v="$(get backlog_wait_time)"; [ -z "$v" ] || auditctl --backlog_wait_time "$v" >/dev/null 2>&1 || true
}
cleanup() {
  # Only what this script started, by PID.
  if [ -n "$agent_pid" ]; then
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  [ -n "$intake_pid" ] && kill -KILL "$intake_pid" 2>/dev/null || true
  restore_audit
  if [ "$keep_run" = 1 ]; then
    echo "run-agent: logs kept in $run" >&2
  else
    rm -rf "$run" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Kernel audit state is global to the machine: one user at a time.
if [ "$lock" = 1 ]; then
  mkdir -p "$(dirname "$audit_lock")"
  exec 9>>"$audit_lock"
  if ! flock -n 9; then
    echo "run-agent: waiting for the audit lock $audit_lock, held by $(cat "$audit_lock" 2>/dev/null || echo '?')" >&2
    # Tests bound the wait (AGENT_AUDIT_LOCK_WAIT seconds) and fail naming the holder.
    if ! flock ${AGENT_AUDIT_LOCK_WAIT:+-w "$AGENT_AUDIT_LOCK_WAIT"} 9; then
      echo "run-agent: the audit lock $audit_lock is still held after $AGENT_AUDIT_LOCK_WAIT s by $(cat "$audit_lock" 2>/dev/null || echo '?')" >&2
      exit 1
    fi
  fi
  # Name the holder for whoever waits next.
  printf 'pid %s: %s' "$$" "$0 $*" > "$audit_lock"
fi

have_auditctl=0
if command -v auditctl >/dev/null && audit_status="$(auditctl -s 2>/dev/null)"; then
  have_auditctl=1
  auditctl -l >"$run/audit-rules.before" 2>/dev/null || true
  [ "$(cat "$run/audit-rules.before")" != "No rules" ] || audit_had_rules=0
  audit_saved="$audit_status"
fi

# With a command, the intake also keeps a copy of the events, where the
# script looks for the command's own execution.
events_file=()
[ "${#command[@]}" = 0 ] || events_file=(--events-file "$run/received.jsonl")
# Background jobs get process groups of their own: Ctrl-C reaches this
# script (and COMMAND) only, which then stops the agent first and the
# intake last.
set -m
"$intake" --ca-out "$run/ca.pem" --ready-file "$run/ready" "${events_file[@]}" >&3 3>&- 2>"$run/intake.log" &
intake_pid=$!
set +m
# From here on, nothing the script starts can reach standard output.
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$run/ready" ] && break
  kill -0 "$intake_pid" 2>/dev/null || break
  pause 0.1
done
if [ ! -s "$run/ready" ]; then
  echo "run-agent: local-intake did not start:" >&2
  cat "$run/intake.log" >&2
  exit 1
fi
url="$(head -n1 "$run/ready")"

# config.yaml: the defaults below, then KEY=VALUE arguments replacing a key
# of the same name (keys are case-insensitive) or adding one.
declare -A values=()
order=()
set_key() {
  local k="${1,,}"
  [ -n "${values[$k]+x}" ] || order+=("$k")
  values[$k]="$1: $2"
}
set_key IntakeKey '"local-intake-dummy-key"'
set_key IntakeBatchUrl "\"$url\""
set_key CABundlePath "\"$run/ca.pem\""
set_key Roles '["event-collector"]'
set_key FlushInterval 1s
set_key LogLevel info
# The default update server is a placeholder: no hourly check against it.
set_key DisableAutoUpdate true
for kv in "${extra[@]}"; do
  set_key "${kv%%=*}" "${kv#*=}"
done
(umask 077; for k in "${order[@]}"; do printf '%s\n' "${values[$k]}"; done >"$run/config.yaml")
delivers_to="${values[intakebatchurl]#*: }"
delivers_to="${delivers_to#\"}"
delivers_to="${delivers_to%\"}"

set -m
unshare --mount --propagation private -- /usr/bin/env bash "$here/run-agent.sh" --inner "$run" "$agent" \
  >"$run/agent.log" 2>&1 </dev/null &
agent_pid=$!
set +m
echo "$agent_pid" >"$run/agent.pid"
echo "run-agent: agent (pid $agent_pid) delivering to $delivers_to; its console log: $run/agent.log" >&2

stop_requested=0
trap 'stop_requested=1' INT TERM

agent_tail() {
  echo "run-agent: the agent's last log lines ($run/agent.log):" >&2
  tail -n "${1:-20}" "$run/agent.log" | sed 's/^/  /' >&2 || true
}
# True when the file holds a line containing the text (no program run).
file_has() {
  local line
  [ -f "$1" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line == *"$2"* ]] && return 0
  done <"$1"
  return 1
}
# The agent is collecting once it says so, or, should its log not show it
# (a LogLevel above info, the log's burst limit), once the kernel shows it
# as the audit daemon (asked when $1 is "kernel").
collecting() {
  file_has "$run/agent.log" "$collecting_line" && return 0
  [ "$have_auditctl" = 1 ] && [ "${1:-}" = kernel ] || return 1
  [ "$(auditctl -s 2>/dev/null | awk '$1 == "pid" { print $2 }')" = "$agent_pid" ]
}
flowing=0
check_flowing() {
  if [ "$flowing" = 0 ] && file_has "$run/intake.log" "events arriving"; then
    flowing=1
    echo "run-agent: events are flowing (the intake received its first batch)" >&2
  fi
}

# ---- wait until the agent collects
ready=0
for ((i = 0; i < ready_wait * 5; i++)); do
  # The kernel once a second: each question runs auditctl.
  if collecting "$( ((i % 5 == 4)) && echo kernel)"; then
    ready=1
    break
  fi
  kill -0 "$agent_pid" 2>/dev/null || break
  [ "$stop_requested" = 0 ] || break
  pause 0.2
done
command_status=0
command_pid=""
if [ "$ready" = 1 ]; then
  echo "run-agent: the agent is collecting (audit rules loaded, registered with the kernel)" >&2
elif [ "$stop_requested" = 1 ]; then
  :
elif kill -0 "$agent_pid" 2>/dev/null; then
  why="its audit collector never logged \"$collecting_line\""
  [ "$have_auditctl" = 0 ] || why="$why nor registered with the kernel"
  echo "run-agent: the agent is not collecting after $ready_wait s: $why${command[*]:+; COMMAND not run}" >&2
  agent_tail
  failed=1
fi

if [ "$ready" = 1 ] && [ "${#command[@]}" -gt 0 ]; then
  # In a subshell that execs it, so the command's own execution event
  # carries this PID; standard input stays the script's, its standard
  # output is standard error (standard output holds the events only).
  ( exec "${command[@]}" ) 0<&0 &
  command_pid=$!
  echo "run-agent: running ${command[*]} (pid $command_pid)" >&2
  # A signal interrupts `wait`: wait again until the command has ended.
  while :; do
    st=0
    wait "$command_pid" || st=$?
    kill -0 "$command_pid" 2>/dev/null || break
  done
  command_status=$st
  check_flowing
  # Its execution event: "executed" with its PID as the process's (or, for
  # a command that is a script, its children's parent's).
  seen=0
  undeliverable=0
  exec 7<"$run/received.jsonl"
  partial=""
  for ((i = 0; i < event_wait * 5 && stop_requested == 0; i++)); do
    while IFS= read -r -u 7 line; do
      line="$partial$line"
      partial=""
      if [[ $line == *'"action":"executed"'* && ($line == *"\"pid\":$command_pid}"* || $line == *"\"pid\":$command_pid,"*) ]]; then
        seen=1
      fi
    done
    # A line still being written stays for the next read.
    partial="$partial$line"
    [ "$seen" = 0 ] || break
    kill -0 "$agent_pid" 2>/dev/null || break
    # Nothing came through and the agent says why: no point waiting on.
    check_flowing
    if [ "$flowing" = 0 ] && file_has "$run/agent.log" "$delivery_failed_line"; then
      undeliverable=1
      break
    fi
    pause 0.2
  done
  exec 7<&-
  check_flowing
  if [ "$seen" = 1 ]; then
    echo "run-agent: the command's execution event arrived" >&2
  elif [ "$undeliverable" = 1 ]; then
    echo "run-agent: the agent cannot deliver to $delivers_to (its log: \"$delivery_failed_line\");" \
      "stopping it" >&2
  elif kill -0 "$agent_pid" 2>/dev/null && [ "$stop_requested" = 0 ]; then
    echo "run-agent: the command's execution event has not arrived within $event_wait s; stopping the agent" \
      "(it delivers what it holds)" >&2
  fi
elif [ "$ready" = 1 ]; then
  echo "run-agent: Ctrl-C stops" >&2
  # Says when the first events come in (or, after a while, that none did),
  # then waits for a signal or for either process to end.
  hinted=0
  for ((i = 0; flowing == 0 && stop_requested == 0; i++)); do
    kill -0 "$agent_pid" 2>/dev/null && kill -0 "$intake_pid" 2>/dev/null || break
    check_flowing
    if [ "$flowing" = 0 ] && [ "$hinted" = 0 ] && [ "$i" -ge 100 ]; then
      hinted=1
      echo "run-agent: no event has arrived 20 s after the agent started collecting" \
        "(it delivers to $delivers_to)" >&2
      agent_tail 10
    fi
    pause 0.2
  done
  while [ "$stop_requested" = 0 ] && kill -0 "$agent_pid" 2>/dev/null && kill -0 "$intake_pid" 2>/dev/null; do
    wait -n "$agent_pid" "$intake_pid" 2>/dev/null || true
  done
fi

# ---- stop the agent and give it time to drain and deliver
agent_status=0
if kill -0 "$agent_pid" 2>/dev/null; then
  # SIGTERM, not SIGINT: a shell started in the background hands its
  # children SIGINT ignored, and the agent stops the same way on both.
  kill -TERM "$agent_pid" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$agent_pid" 2>/dev/null || break
    pause 0.1
  done
  if kill -0 "$agent_pid" 2>/dev/null; then
    echo "run-agent: the agent did not stop within 30 s; killing it" >&2
    kill -KILL "$agent_pid" 2>/dev/null || true
    failed=1
  fi
  wait "$agent_pid" 2>/dev/null || agent_status=$?
else
  wait "$agent_pid" 2>/dev/null || agent_status=$?
  if [ "$stop_requested" = 0 ]; then
    echo "run-agent: the agent ended by itself (status $agent_status)" >&2
    agent_tail
    failed=1
  fi
fi
agent_pid=""
restore_audit
[ "$agent_status" = 0 ] || echo "run-agent: the agent ended with status $agent_status" >&2

intake_status=0
if kill -0 "$intake_pid" 2>/dev/null; then
  kill -TERM "$intake_pid" 2>/dev/null || true
  wait "$intake_pid" 2>/dev/null || intake_status=$?
else
  wait "$intake_pid" 2>/dev/null || intake_status=$?
  echo "run-agent: local-intake ended by itself (status $intake_status)" >&2
  failed=1
fi
intake_pid=""

# ---- what arrived
# local-intake's last line: "... after B batches, E events, R rejected".
summary="$(tail -n 1 "$run/intake.log" 2>/dev/null || true)"
events="$(printf '%s\n' "$summary" | sed -n 's/.* after \([0-9]*\) batches, \([0-9]*\) events.*/\2/p')"
batches="$(printf '%s\n' "$summary" | sed -n 's/.* after \([0-9]*\) batches, .*/\1/p')"
if [ -z "$events" ]; then
  echo "run-agent: local-intake did not say how many events arrived; its log: $run/intake.log" >&2
  failed=1
else
  echo "run-agent: $events events arrived in $batches batches" >&2
  if [ "$events" = 0 ] && [ "$ready" = 1 ]; then
    if [ "$delivers_to" != "$url" ]; then
      echo "run-agent: the agent delivered nothing here: IntakeBatchUrl is $delivers_to, not the local intake" >&2
    else
      echo "run-agent: the agent delivered no event to the local intake" >&2
    fi
    agent_tail
    failed=1
  fi
fi

if [ "$command_status" != 0 ]; then
  keep_run=1
  exit "$command_status"
fi
if [ "$failed" = 1 ] || [ "$agent_status" != 0 ] || [ "$intake_status" != 0 ]; then
  keep_run=1
  exit 1
fi
if [ "$stop_requested" = 1 ] && [ "$ready" = 0 ]; then
  echo "run-agent: stopped before the agent was collecting" >&2
  exit 130
fi
exit 0
