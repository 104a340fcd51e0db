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
#                    end): agent.log, intake.log, agent.pid, config.yaml, ca.pem
#   --no-lock        the caller already holds the machine-wide audit lock
#   KEY=VALUE        extra config.yaml line "KEY: VALUE" (replaces a default key)
#   -- COMMAND       run COMMAND once the agent runs, then stop everything
#                    (instead of waiting for Ctrl-C); the exit status is
#                    COMMAND's when it failed
#
# Exit status 0 when the agent and the intake stopped cleanly (status 0).
#
# Steps: installs the Debian packages, builds the agent and local-intake in
# a release build (Ninja rebuilds only what changed), starts local-intake on
# 127.0.0.1 with a throw-away CA, and runs the agent in the event-collector
# role in a private mount namespace where /etc/endpoint-agent,
# /var/lib/endpoint-agent and /var/log/endpoint-agent are temporary file
# systems: the host's /etc and /var are never written. The agent stays in
# the initial PID and network namespaces, because the kernel answers audit
# control requests only there and sends multicast audit records only there.
#
# The events go to standard output, one JSON line each; the agent's own
# console log goes to a file named at start. Ctrl-C (SIGINT) or SIGTERM
# stops the agent, lets it deliver what it holds, then stops the intake.
# The machine-wide audit lock (the one the kernel tests take) is held for
# the whole run. Once the agent has stopped, the kernel's audit settings
# are set back as found and, when there were none, its rules deleted.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
agent_dirs=(/etc/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent)
audit_lock=/run/lock/endpoint-agent-audit.lock

# ---- inside the private mount namespace: make the directories, exec the agent
if [ "${1:-}" = "--inner" ]; then
  run="$2"
  agent="$3"
  mount -t tmpfs -o mode=0700 run-agent "$run/ns"
  overlaid=" "
  for d in "${agent_dirs[@]}"; do
    if [ ! -d "$d" ]; then
      # The mount point must exist: make it in a private layer over the
      # parent, so the host's directory is not changed.
      parent="$(dirname "$d")"
      if [ "${overlaid#* "$parent" }" = "$overlaid" ]; then
        layer="$run/ns/$(echo "$parent" | tr / _)"
        mkdir -p "$layer/upper" "$layer/work"
        mount -t overlay overlay -o "lowerdir=$parent,upperdir=$layer/upper,workdir=$layer/work" "$parent"
        overlaid="$overlaid$parent "
      fi
      mkdir -p "$d"
    fi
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

if [ "$(id -u)" != 0 ]; then
  echo "run-agent: must run as root (the agent programs the kernel's audit system)" >&2
  exit 1
fi

if [ "$deps" = 1 ]; then
  "$here/install-deps.sh"
fi
if [ "$build" = 1 ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" --target agent local-intake
fi
agent="$build_dir/src/agent"
intake="$build_dir/tools/local-intake/local-intake"
for b in "$agent" "$intake"; do
  [ -x "$b" ] || { echo "run-agent: $b is missing (build first, or drop --no-build)" >&2; exit 1; }
done

if [ -n "$run_dir" ]; then
  mkdir -p "$run_dir"
  run="$run_dir"
  keep_run=1
  rm -f "$run/ready" "$run/agent.pid"
else
  run="$(mktemp -d /tmp/run-agent.XXXXXX)"
  keep_run=0
fi
mkdir -p "$run/ns"
intake_pid=""
agent_pid=""
failed=0
audit_saved=""
audit_had_rules=1
# The agent, as the audit daemon, enables auditing, sets the failure mode
# and backlog limit and replaces the rules; the kernel keeps all that after
# it stops. Put back what was found, unless another daemon owned the
# kernel (the agent then only listened and changed nothing).
restore_audit() {
  [ -n "$audit_saved" ] || return 0
  local saved="$audit_saved"
  audit_saved=""
  get() { printf '%s\n' "$saved" | awk -v k="$1" '$1 == k { print $2 }'; }
  [ "$(get pid)" = 0 ] || return 0
  [ "$audit_had_rules" = 1 ] || auditctl -D >/dev/null 2>&1 || true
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

if command -v auditctl >/dev/null && audit_status="$(auditctl -s 2>/dev/null)"; then
  [ "$(auditctl -l 2>/dev/null)" != "No rules" ] || audit_had_rules=0
  audit_saved="$audit_status"
fi

# Background jobs get process groups of their own: Ctrl-C reaches this
# script only, which then stops the agent first and the intake last.
set -m
"$intake" --ca-out "$run/ca.pem" --ready-file "$run/ready" 2>"$run/intake.log" &
intake_pid=$!
set +m
for _ in $(seq 1 100); do
  [ -s "$run/ready" ] && break
  kill -0 "$intake_pid" 2>/dev/null || break
  sleep 0.1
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
for kv in "${extra[@]}"; do
  set_key "${kv%%=*}" "${kv#*=}"
done
(umask 077; for k in "${order[@]}"; do printf '%s\n' "${values[$k]}"; done >"$run/config.yaml")

set -m
unshare --mount --propagation private -- /usr/bin/env bash "$here/run-agent.sh" --inner "$run" "$agent" \
  >"$run/agent.log" 2>&1 </dev/null &
agent_pid=$!
set +m
echo "$agent_pid" >"$run/agent.pid"
echo "run-agent: agent (pid $agent_pid) delivering to $url; its console log: $run/agent.log" >&2

stop_requested=0
trap 'stop_requested=1' INT TERM

command_status=0
if [ "${#command[@]}" -gt 0 ]; then
  "${command[@]}" || command_status=$?
else
  echo "run-agent: Ctrl-C stops" >&2
  # Returns on a signal (the trap runs) or when either process ends.
  while [ "$stop_requested" = 0 ] && kill -0 "$agent_pid" 2>/dev/null && kill -0 "$intake_pid" 2>/dev/null; do
    wait -n "$agent_pid" "$intake_pid" 2>/dev/null || true
  done
fi

# Stop the agent and give it time to drain and deliver.
agent_status=0
if kill -0 "$agent_pid" 2>/dev/null; then
  # SIGTERM, not SIGINT: a shell started in the background hands its
  # children SIGINT ignored, and the agent stops the same way on both.
  kill -TERM "$agent_pid" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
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
    echo "run-agent: the agent ended by itself (status $agent_status); last log lines:" >&2
    tail -n 20 "$run/agent.log" >&2 || true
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
tail -n 1 "$run/intake.log" >&2 || true

if [ "$command_status" != 0 ]; then
  exit "$command_status"
fi
if [ "$failed" = 1 ] || [ "$agent_status" != 0 ] || [ "$intake_status" != 0 ]; then
  keep_run=1
  exit 1
fi
exit 0
