#!/usr/bin/env bash
# Smoke test of scripts/run-agent.sh: the agent runs against the real
# kernel and the local intake, an executed marker command comes through as
# an event, a line appended to a watched log file comes through as a raw
# text event, the stop leaves no process behind and the host's agent
# directories unchanged.
#   run_agent_smoke.sh BUILD_DIR
# Exit 77 (skipped) when not root.
set -euo pipefail
build="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
if ! auditctl -s >/dev/null 2>&1; then
  echo "skipped: kernel audit is not reachable here (auditctl -s fails)"
  exit 77
fi

snapshot() {
  for d in /etc/endpoint-agent /var/lib/endpoint-agent /var/log/endpoint-agent; do
    if [ -e "$d" ]; then find "$d" -printf '%p %s %T@\n' | sort; else echo "$d absent"; fi
  done
}
before="$(snapshot)"
work="$(mktemp -d /tmp/run-agent-smoke.XXXXXX)"
trap 'rm -rf "$work"' EXIT
marker="run-agent-smoke-$$-$RANDOM$RANDOM"
out="$work/events.jsonl"
mkdir "$work/logs"
: >"$work/logs/app.log"
logline="log line $marker"

# The command appends a line to the watched file, then runs the marker
# until both events arrived (30 s at most). The log line and the loop's
# other commands carry the marker too, so the wait looks for the marker
# command's own event.
status=0
AGENT_AUDIT_LOCK_WAIT=150 "$root/scripts/run-agent.sh" --no-deps --no-build --build-dir "$build" --run-dir "$work/run" \
  "LogFiles=[{FilePath: $work/logs/*.log, IntakeKey: smoke-logs-key}]" -- \
  /bin/bash -c 'echo "  $2 " >>"$3"; for _ in $(seq 1 60); do /bin/echo "$0" >/dev/null;
    grep -qF "\"command_line\":\"/bin/echo $0\"" "$1" && grep -qx "\"$2\"" "$1" && exit 0; sleep 0.5; done; exit 1' \
  "$marker" "$out" "$logline" "$work/logs/app.log" >"$out" 2>"$work/stderr" || status=$?

fail() {
  echo "FAIL: $*"
  echo "--- run-agent stderr"; cat "$work/stderr"
  echo "--- agent log (tail)"; tail -n 40 "$work/run/agent.log" 2>/dev/null || true
  echo "--- events (tail)"; tail -n 5 "$out"
  exit 1
}
[ "$status" = 0 ] || fail "the marker's event or the log line never arrived (status $status)"
# Not "grep | grep -q" under pipefail: the first grep dies of SIGPIPE when
# the second stops reading early, and a found event reads as a failure.
/usr/bin/python3 - "$out" "$marker" <<'PY' || fail "no \"executed\" event of the marker command"
import json, sys
path, marker = sys.argv[1], sys.argv[2]
for line in open(path):
    e = json.loads(line)
    if isinstance(e, dict) and e.get("event", {}).get("action") == "executed" and \
            e.get("process", {}).get("command_line") == "/bin/echo " + marker:
        sys.exit(0)
sys.exit(1)
PY
grep -qx "\"$logline\"" "$out" || fail "the appended log line did not arrive as one raw text event"
# Every line the intake printed is one JSON value.
/usr/bin/python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' "$out" || fail "a printed line is not JSON"
pid="$(cat "$work/run/agent.pid")"
if kill -0 "$pid" 2>/dev/null; then fail "the agent (pid $pid) is still running"; fi
if pgrep -f -- "--ready-file $work/run/ready" >/dev/null; then fail "local-intake is still running"; fi
[ "$(snapshot)" = "$before" ] || fail "the host's agent directories changed"
echo "ok: $(wc -l <"$out") events, the marker's and the log line among them"
