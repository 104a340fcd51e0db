#!/usr/bin/env bash
# scripts/run-agent.sh as a new user meets it, against the real kernel:
#   true-event          `-- /bin/true`: a command that ends at once is run
#                       only once the agent collects, so its own execution
#                       event arrives; exit 0; the host's /etc, /opt, /var
#                       and /run get nothing of the agent's.
#   unreachable-intake  the agent pointed at an intake nobody listens on:
#                       exit non-zero, saying that nothing was delivered and
#                       why.
#   host-untouched      `-- /bin/true` on a stand-in of the host (overlays
#                       over /etc, /opt, /var/lib and /var/log in a mount
#                       namespace of the test's own), without the agent's
#                       directories (hidden there when the host has them)
#                       and with them (as after an install): not one file
#                       or folder is written there.
#   first-run-after-boot
#                       the agent started by a process the kernel keeps no
#                       audit context for, as every process started before
#                       auditing was first enabled since boot is (here: a
#                       task rule "never" on a group of the test's own): its
#                       own configuration changes then reach it outside any
#                       system call, with no EOE ever; the command's event
#                       still arrives within the wait.
#   first-build         a new user's first run, `scripts/run-agent.sh --
#                       COMMAND` with no option, in a stand-in checkout: the
#                       script itself, an install-deps.sh that prints as apt
#                       does (without the network) and a small CMake project
#                       whose targets agent and local-intake copy the built
#                       ones, so cmake configures a fresh build/release and
#                       Ninja runs its steps in seconds. COMMAND prints on
#                       both its outputs. Standard output holds only events,
#                       JSON objects one a line, at least one; the setup
#                       steps' output and COMMAND's are on standard error.
#   run_agent_test.sh BUILD_DIR CASE
# Holds the machine-wide audit lock for the whole test, as the other kernel
# tests do. Exit 77 (skipped) when not root or without kernel audit.
set -euo pipefail

# ---- host-untouched, inside the test's own mount namespace:
#   --stand-in BUILD_DIR LAYOUT DIR
# Every write to the stand-in's /etc, /opt, /var/lib or /var/log lands in an
# upper layer under DIR, whatever its name or depth; the writes of the run
# (not the host's own, which go to the real folders) are what the layers
# hold at the end beyond what they held at the start. LAYOUT "bare" has
# none of the agent's directories (a host that has them has them removed
# in the layers only), "installed" has them all; a stand-in that cannot be
# made so says why in DIR/stand-in and exits 1 before the run. Prints the
# writes and exits 1 when there are any; else exits with run-agent.sh's
# status. Its output goes to DIR/events.jsonl and DIR/stderr.
if [ "${1:-}" = "--stand-in" ]; then
  build="$2"
  layout="$3"
  dir="$4"
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  agent_dirs=(/etc/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent /opt/endpoint-agent)
  mkdir -p "$dir/layers"
  mount -t tmpfs -o mode=0700 host-stand-in "$dir/layers"
  for d in /etc /opt /var/lib /var/log; do
    layer="$dir/layers/$(echo "$d" | tr / _)"
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$layer/upper,workdir=$layer/work" "$d"
  done
  for d in "${agent_dirs[@]}"; do
    # Changed only through the stand-in's overlay: a removal there is a
    # whiteout in the layer, and the host keeps its folder.
    if [ "$(stat -f -c %T "$(dirname "$d")")" != overlayfs ]; then
      echo "$(dirname "$d") is not overlaid" >"$dir/stand-in"
      exit 1
    fi
    case "$layout" in
      bare) rm -rf "$d" ;;
      installed) mkdir -p "$d" ;;
    esac
    if [ "$layout" = bare ] && [ -e "$d" ]; then
      echo "$d is there" >"$dir/stand-in"
      exit 1
    elif [ "$layout" = installed ] && [ ! -d "$d" ]; then
      echo "$d is missing" >"$dir/stand-in"
      exit 1
    fi
  done
  written() { find "$dir"/layers/*/upper -mindepth 1 -printf '%p %y %m %s %T@\n' | sort; }
  before="$(written)"
  status=0
  "$root/scripts/run-agent.sh" --no-deps --no-build --no-lock --build-dir "$build" -- /bin/true \
    >"$dir/events.jsonl" 2>"$dir/stderr" || status=$?
  after="$(written)"
  if [ "$after" != "$before" ]; then
    diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed -n "s|^> $dir/layers/||p"
    exit 1
  fi
  exit "$status"
fi

build="$1"
case_name="$2"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
if ! auditctl -s >/dev/null 2>&1; then
  echo "skipped: kernel audit is not reachable here (auditctl -s fails)"
  exit 77
fi

lock=/run/lock/endpoint-agent-audit.lock
mkdir -p /run/lock
exec 9>>"$lock"
if ! flock -w 150 9; then
  echo "FAIL: the audit lock $lock is still held after 150 s by $(cat "$lock" 2>/dev/null || echo '?')"
  exit 1
fi
printf 'pid %s: %s' "$$" "$0 $*" >"$lock"

work="$(mktemp -d /tmp/run-agent-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
out="$work/events.jsonl"
err="$work/stderr"

# What the agent could leave on the host: its directories, and the service
# files and PID files of its start-of-run housekeeping.
snapshot() {
  local d
  for d in /etc/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent /opt/endpoint-agent; do
    if [ -e "$d" ]; then find "$d" -printf '%p %s %T@\n' | sort; else echo "$d absent"; fi
  done
  find /run /var/log /etc/init.d /etc/rc?.d /etc/systemd/system /etc/init /etc/runlevels -maxdepth 2 \
    \( -iname '*quelta*' -o -iname '*endpoint-agent*' \) -printf '%p %s %T@\n' 2>/dev/null | sort || true
}

fail() {
  echo "FAIL: $*"
  echo "--- run-agent stderr"; cat "$err"
  echo "--- events (tail)"; tail -n 5 "$out"
  exit 1
}

run() {
  status=0
  "$root/scripts/run-agent.sh" --no-deps --no-build --no-lock --build-dir "$build" "$@" >"$out" 2>"$err" || status=$?
}

case "$case_name" in
  true-event)
    before="$(snapshot)"
    run -- /bin/true
    [ "$status" = 0 ] || fail "run-agent.sh -- /bin/true exited with status $status"
    pid="$(sed -n 's/^run-agent: running \/bin\/true (pid \([0-9]*\))$/\1/p' "$err")"
    [ -n "$pid" ] || fail "run-agent did not say which PID the command had"
    grep -q '^run-agent: the agent is collecting' "$err" || fail "no word that the agent collects"
    # The agent was collecting before the command ran.
    [ "$(grep -n -m1 '^run-agent: the agent is collecting' "$err" | cut -d: -f1)" -lt \
      "$(grep -n -m1 '^run-agent: running /bin/true' "$err" | cut -d: -f1)" ] || fail "the command ran first"
    grep -q "^run-agent: the command's execution event arrived$" "$err" || fail "no word of the command's event"
    /usr/bin/python3 - "$out" "$pid" <<'PY' || fail "no \"executed\" event of /bin/true with pid $pid"
import json, sys
path, pid = sys.argv[1], int(sys.argv[2])
for line in open(path):
    e = json.loads(line)
    if isinstance(e, dict) and e.get("event", {}).get("action") == "executed":
        p = e.get("process", {})
        if p.get("pid") == pid and p.get("executable") == "/usr/bin/true":
            sys.exit(0)
sys.exit(1)
PY
    n="$(wc -l <"$out")"
    grep -qx "run-agent: $n events arrived in [0-9]* batches" "$err" || fail "the count of events is not $n"
    [ "$(snapshot)" = "$before" ] || {
      diff <(echo "$before") <(snapshot) || true
      fail "the run left something on the host"
    }
    echo "ok: /bin/true (pid $pid) seen among $n events"
    ;;
  unreachable-intake)
    url="https://127.0.0.1:1/batch"
    run "IntakeBatchUrl=$url" -- /bin/true
    [ "$status" != 0 ] || fail "exit status 0 though nothing could be delivered"
    [ ! -s "$out" ] || fail "events were printed"
    grep -qx "run-agent: 0 events arrived in 0 batches" "$err" || fail "no count of 0 events"
    grep -qF "run-agent: the agent delivered nothing here: IntakeBatchUrl is $url, not the local intake" "$err" ||
      fail "no word that nothing was delivered, and where to"
    grep -qF "HTTP request to send logs to QUELTAIO failed" "$err" || fail "the agent's log lines on the failure are not shown"
    echo "ok: status $status with the reason"
    ;;
  host-untouched)
    for layout in bare installed; do
      host="a host without the agent's folders"
      [ "$layout" = bare ] || host="a host with the agent's folders"
      status=0
      written="$(unshare --mount --propagation private -- /usr/bin/env bash "${BASH_SOURCE[0]}" --stand-in \
        "$build" "$layout" "$work/$layout")" || status=$?
      err="$work/$layout/stderr"
      out="$work/$layout/events.jsonl"
      if [ -s "$work/$layout/stand-in" ]; then
        echo "FAIL: the stand-in of $host is not one: $(cat "$work/$layout/stand-in")"
        exit 1
      fi
      [ -z "$written" ] || fail "on $host, the run wrote there:"$'\n'"$written"
      [ "$status" = 0 ] || fail "on $host, run-agent.sh -- /bin/true exited with status $status"
      grep -q "^run-agent: the command's execution event arrived$" "$err" || fail "on $host, no word of the command's event"
    done
    echo "ok: nothing written to the host's /etc, /opt, /var/lib or /var/log, with or without the agent's folders"
    ;;
  first-run-after-boot)
    # A group no process has: the rule leaves every other process alone.
    gid=$((61000 + $$ % 4000))
    auditctl -a task,never -F gid="$gid" >/dev/null || fail "cannot add the task rule for group $gid"
    trap 'auditctl -d task,never -F gid="$gid" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    status=0
    # The script and the agent (and the command's shell) start in that
    # group, with no audit context; the command's children start in group
    # 0 again, with one.
    setpriv --regid "$gid" --clear-groups "$root/scripts/run-agent.sh" --no-deps --no-build --no-lock \
      --build-dir "$build" --run-dir "$work/run" LogLevel=trace -- \
      setpriv --regid 0 --clear-groups /bin/sh -c '/usr/bin/id -u >/dev/null' >"$out" 2>"$err" || status=$?
    # The premise: the agent got a record of its own that never completes.
    grep -q 'Audit event reassembled serial=[0-9]* types=1305 ' "$work/run/agent.log" ||
      fail "the agent got no lone configuration-change record: the kernel gave the agent an audit context"
    [ "$status" = 0 ] || fail "run-agent.sh exited with status $status"
    grep -q "^run-agent: the command's execution event arrived$" "$err" ||
      fail "the command's event did not arrive within the wait"
    echo "ok: the command's event arrived though the agent's own records never complete"
    ;;
  first-build)
    for b in "$build/src/agent" "$build/tools/local-intake/local-intake"; do
      [ -x "$b" ] || { echo "FAIL: $b is missing: build the targets agent and local-intake first"; exit 1; }
    done
    checkout="$work/checkout"
    fresh="$checkout/build/release"
    mkdir -p "$checkout/scripts"
    cp "$root/scripts/run-agent.sh" "$checkout/scripts/"
    # What install-deps.sh prints on a first run: apt's lines, on both outputs.
    cat >"$checkout/scripts/install-deps.sh" <<'SH'
#!/usr/bin/env bash
echo "Reading package lists... (stand-in install-deps, standard output)"
echo "Setting up auditd (stand-in install-deps, standard output) ..."
echo "debconf: delaying package configuration (stand-in install-deps, standard error)" >&2
SH
    chmod +x "$checkout/scripts/install-deps.sh"
    # Ninja prints its own status lines and each step's output (both of the
    # step's outputs) on its standard output.
    cat >"$checkout/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.16)
project(run_agent_first_build LANGUAGES NONE)
message(STATUS "stand-in configure, standard output")
message(NOTICE "stand-in configure, standard error")
foreach(t IN ITEMS src/agent tools/local-intake/local-intake)
  get_filename_component(name \${t} NAME)
  get_filename_component(dir \${t} DIRECTORY)
  add_custom_command(OUTPUT "\${CMAKE_BINARY_DIR}/\${t}"
    COMMAND sh -c "echo 'stand-in build step \${name}, standard output'; echo 'stand-in build step \${name}, standard error' >&2"
    COMMAND "\${CMAKE_COMMAND}" -E make_directory "\${CMAKE_BINARY_DIR}/\${dir}"
    COMMAND "\${CMAKE_COMMAND}" -E copy "$build/\${t}" "\${CMAKE_BINARY_DIR}/\${t}"
    VERBATIM)
  add_custom_target(\${name} DEPENDS "\${CMAKE_BINARY_DIR}/\${t}")
endforeach()
CM
    [ ! -e "$fresh" ] || fail "$fresh is there before the first run"
    status=0
    "$checkout/scripts/run-agent.sh" --no-lock -- \
      /bin/sh -c 'echo "COMMAND on standard output"; echo "COMMAND on standard error" >&2' >"$out" 2>"$err" || status=$?
    [ "$status" = 0 ] || fail "the first run exited with status $status"
    # Standard output: events only, one JSON object a line.
    /usr/bin/python3 - "$out" <<'PY' || fail "standard output holds something else than events"
import json, sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
if not lines:
    print("no line on standard output")
    sys.exit(1)
for n, line in enumerate(lines, 1):
    try:
        e = json.loads(line)
    except ValueError:
        e = None
    if not isinstance(e, dict):
        print(f"standard output, line {n}, is not a JSON object: {line[:200]}")
        sys.exit(1)
PY
    # Each setup step ran, and its output went to standard error.
    [ -f "$fresh/CMakeCache.txt" ] || fail "cmake did not configure $fresh"
    grep -q "^Setting up auditd (stand-in install-deps, standard output)" "$err" ||
      fail "install-deps.sh's standard output is not on standard error"
    grep -q "^stand-in configure, standard error$" "$err" || fail "the configure step's errors are not on standard error"
    for name in agent local-intake; do
      grep -q "^stand-in build step $name, standard output$" "$err" ||
        fail "the build step of $name did not run, or its output is not on standard error"
    done
    for b in src/agent tools/local-intake/local-intake; do
      [ -x "$fresh/$b" ] || fail "the build did not make $fresh/$b"
    done
    grep -qx "COMMAND on standard output" "$err" || fail "COMMAND's standard output is not on standard error"
    grep -q "^run-agent: the command's execution event arrived$" "$err" || fail "no word of the command's event"
    n="$(wc -l <"$out")"
    grep -qx "run-agent: $n events arrived in [0-9]* batches" "$err" || fail "the count of events is not $n"
    echo "ok: a first run (packages, configure, build) printed $n events and nothing else on standard output"
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
