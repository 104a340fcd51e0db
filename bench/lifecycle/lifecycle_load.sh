#!/usr/bin/env bash
# Lifecycle figures, measured inside the service sandbox (System V for
# real, throw-away /etc, /opt, /var and /run): the wall and CPU time of
# `agent install` and `agent uninstall` (mean of N rounds), and the CPU the
# running watchdog process uses over an idle period (its own utime+stime
# from /proc). Not run by CI: it needs root and takes IDLE seconds.
#
# Usage: sudo bench/lifecycle/lifecycle_load.sh [BUILD_DIR] [ROUNDS] [IDLE_SECONDS]
#        (defaults: build/release, 5, 300)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
rounds="${2:-5}"
idle="${3:-300}"
inner="$(mktemp /tmp/lifecycle-load-XXXXXX.sh)"
trap 'rm -f "$inner"' EXIT
cat > "$inner" <<'SH'
set -eu
W=$(mktemp -d /run/lifecycle-load-XXXXXX)
"$SANDBOX_DIR/syslog-standin" /run/syslog "$W/syslog.out" "$W/syslog.ready" &
for _ in $(seq 1 100); do [ -e "$W/syslog.ready" ] && break; sleep 0.1; done
tick=$(getconf CLK_TCK)
# Wall seconds and CPU seconds (user + system of the command and its
# children) of one command.
measure() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  echo "$t" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }'
}
iw=0 ic=0 uw=0 uc=0
for r in $(seq 1 "$ROUNDS"); do
  read -r w c < <(measure "$AGENT" install --intake-key K); iw=$(echo "$iw + $w" | bc); ic=$(echo "$ic + $c" | bc)
  read -r w c < <(measure /opt/endpoint-agent/agent uninstall); uw=$(echo "$uw + $w" | bc); uc=$(echo "$uc + $c" | bc)
done
printf 'install:   %.3f s wall, %.3f s CPU (mean of %d)\n' "$(echo "$iw / $ROUNDS" | bc -l)" "$(echo "$ic / $ROUNDS" | bc -l)" "$ROUNDS"
printf 'uninstall: %.3f s wall, %.3f s CPU (mean of %d)\n' "$(echo "$uw / $ROUNDS" | bc -l)" "$(echo "$uc / $ROUNDS" | bc -l)" "$ROUNDS"
"$AGENT" install --intake-key K >/dev/null 2>&1 || { echo "install failed"; exit 1; }
for _ in $(seq 1 100); do [ -s /var/run/QUELTAEndpointAgentWatchdog.pid ] && break; sleep 0.1; done
pid=$(cat /var/run/QUELTAEndpointAgentWatchdog.pid)
[ -r "/proc/$pid/stat" ] || { echo "no watchdog process"; exit 1; }
jiffies() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
j0=$(jiffies)
sleep "$IDLE"
j1=$(jiffies)
printf 'watchdog idle: %.3f s CPU over %d s (%.4f %% of one core)\n' "$(echo "($j1 - $j0) / $tick" | bc -l)" "$IDLE" \
  "$(echo "($j1 - $j0) / $tick / $IDLE * 100" | bc -l)"
SH
AGENT="$build/src/agent" SANDBOX_DIR="$root/tests/sandbox" ROUNDS="$rounds" IDLE="$idle" \
  "$root/tests/sandbox/run-in-sandbox.sh" -- bash "$inner"
