#!/usr/bin/env bash
# Sets up a fresh machine and runs every test once: installs the Debian
# packages, checks the format and the layers, builds the optimised agent,
# tools and benchmarks and runs the end-to-end tests (label e2e) against it,
# builds and runs every other test under AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrency tests (label concurrency) again
# under ThreadSanitizer, and short libFuzzer runs. It ends with one table:
# each phase's wall and CPU time and tests run, and the five slowest tests.
#
# Compile time is most of the cost, so the CI builds keep line tables only
# (-g1 / -gline-tables-only): enough for sanitizer reports and backtraces
# with file and line, far less debug information to write and link. The
# sanitizer builds stay at -O0: -O1 made them compile about twice as long,
# more than it saves on the test runs. They are compiled with clang: at -O0
# it compiles this code in about half the time GCC takes, with the same
# sanitizers. The agent users run, and the end-to-end tests against it, are
# built with GCC. Every build treats warnings as errors (AGENT_WERROR); the
# clang ones also check the lock annotations (-Wthread-safety).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${AGENT_JOBS:-$(nproc)}"
run_w0="$(date +%s.%N)"

# ---- phase accounting: wall and CPU (this shell's children) per phase
summary_rows=()
# Test phases that failed: the run goes on to the next phase (a build
# failure still stops it) and fails at the end, so one run shows them all.
failed_phases=()
cpu_file="$(mktemp)"
children_cpu() {  # <file written by `times`>: user + system seconds of the children
  tail -n 1 "$1" | awk '{ s = 0; for (i = 1; i <= NF; i++) { split($i, a, "m"); sub("s", "", a[2]); s += a[1] * 60 + a[2] } printf "%.1f", s }'
}
cpu_now() {  # sets cpu_val (no subshell around `times`: it would read its own)
  times >"$cpu_file"
  cpu_val="$(children_cpu "$cpu_file")"
}
seconds_since() {  # <date +%s.%N at the start>
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}
tests_run() {  # <ctest log>: how many tests ran
  sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -n 1
}
phase_start() {
  phase_name="$1"
  phase_w0="$(date +%s.%N)"
  cpu_now
  phase_c0="$cpu_val"
  phase_tests="-"
  echo "== $1"
}
phase_end() {
  local w c
  w="$(seconds_since "$phase_w0")"
  cpu_now
  c="$(awk -v a="$phase_c0" -v b="$cpu_val" 'BEGIN { printf "%.1f", b - a }')"
  echo "-- $phase_name: ${w} s wall, ${c} s CPU"
  summary_rows+=("$phase_name|$w|$c|$phase_tests")
  phase_name=""
}
print_summary() {
  local rc=$?
  # Reporting must not change the run's outcome (a closed pipe, a missing log).
  set +e +o pipefail
  [ -n "${phase_name:-}" ] && phase_end
  # A build that failed leaves the end-to-end tests running: let them end.
  [ -n "${e2e_pid:-}" ] && wait_e2e
  if [ "$rc" -eq 0 ] && [ "${#failed_phases[@]}" -gt 0 ]; then rc=1; fi
  echo
  echo "== summary (exit status $rc, ${jobs} jobs)"
  [ "${#failed_phases[@]}" -gt 0 ] && echo "failed: ${failed_phases[*]}"
  printf '%-34s %9s %9s %7s\n' phase "wall s" "CPU s" tests
  local row
  for row in "${summary_rows[@]}"; do
    IFS='|' read -r n w c t <<<"$row"
    printf '%-34s %9s %9s %7s\n' "$n" "$w" "$c" "$t"
  done
  printf '%-34s %9s\n' "total (whole run)" "$(seconds_since "$run_w0")"
  # CI keeps only the tail of the output: name what failed here, too.
  local failed_tests
  failed_tests="$(cat build/ctest-*.log 2>/dev/null |
    awk '/^The following tests FAILED:/ { on = 1; next } on && /^[[:space:]]*[0-9]+ - / { sub(/^[[:space:]]*[0-9]+ - /, "  "); print; next } { on = 0 }' | sort -u)"
  if [ -n "$failed_tests" ]; then
    printf 'failed tests:\n%s\n' "$failed_tests"
    echo "their failure lines (first 40):"
    cat build/ctest-*.log 2>/dev/null |
      grep -E ': Failure$|^Expected|^  Actual|^Value of|Which is|^\[  FAILED|ERROR: |runtime error|WARNING: ThreadSanitizer' | head -n 40
  fi
  echo "slowest tests:"
  cat build/ctest-*.log 2>/dev/null |
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) [ .*]*\(Passed\|Failed\|\*\*\*[A-Za-z]*\)[^0-9]*\([0-9.]*\) sec.*/\3 \1/p' |
    sort -rn | head -n 5 | awk '{ printf "  %8.1f s  %s\n", $1, $2 }'
  exit "$rc"
}
trap print_summary EXIT

phase_start "dependencies"
"$root/scripts/install-deps.sh"
phase_end

# Tests never change the host's service definitions or the agent's fixed
# folders (they run the agent in sandboxes and private mount namespaces):
# a listing of those, taken now and again at the end, must not differ.
# Folders are listed without their times (a file made and removed again
# leaves nothing); files with their size and modification time.
host_state() {
  local p
  for p in /etc/init.d /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d /etc/rc6.d /etc/rcS.d \
           /etc/rc.d /etc/init /etc/systemd /etc/endpoint-agent /opt/endpoint-agent \
           /var/lib/endpoint-agent /var/log/endpoint-agent; do
    [ -e "$p" ] || [ -L "$p" ] || continue
    find "$p" \( -type d -printf '%p dir %m\n' \) -o -printf '%p %y %m %s %T@ %l\n'
  done
  # What an init script of the agent's services writes beside them.
  find /var/log /run -maxdepth 1 -name 'QUELTAEndpointAgent*' -printf '%p %y %m %s %T@ %l\n'
}
host_before="$(host_state | sort)"

run_ctest() {  # <log name> <build dir> <ctest args...>
  local log="build/ctest-$1.log" dir="$2"; shift 2
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  local rc="${PIPESTATUS[0]}"
  phase_tests="$(tests_run "$log")"
  return "$rc"
}

# Flags of the sanitizer builds: no optimisation, line tables only.
debug_flags=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
             -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"
             -DAGENT_BUILD_BENCH=OFF -DAGENT_WERROR=ON)
mkdir -p build

phase_start "checks: format and layers"
bash "$root/scripts/check-format.sh"
/usr/bin/python3 "$root/scripts/check-layers-test.py"
/usr/bin/python3 "$root/scripts/check-layers.py"
phase_end

# What users run: the optimised agent. The benchmarks and tools only need to
# compile; the unit tests are built and run once, under the sanitizers below.
phase_start "release build (agent, tools, benchmarks)"
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DAGENT_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs" --target agent local-intake e2e_tests benches
phase_end

# The end-to-end tests mostly wait (on the kernel, the agent's periods, its
# stops): they run beside the ASan+UBSan build, which keeps the processors
# busy, and their log is shown once the build is done. Their own wall and
# CPU time get a row of the closing table.
run_e2e() {
  local t0 rc=0
  t0="$(date +%s.%N)"
  ctest --test-dir build/release --output-on-failure -j "$jobs" -L e2e >build/ctest-release.log 2>&1 || rc=$?
  times >build/e2e.times
  echo "$rc $(seconds_since "$t0")" >build/e2e.status
}
echo "== release: end-to-end tests (beside the ASan+UBSan build; log below when done)"
run_e2e &
e2e_pid=$!

phase_start "ASan+UBSan build"
cmake -S "$root" -B build/asan -G Ninja "${debug_flags[@]}" -DAGENT_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
phase_end

wait_e2e() {
  wait "$e2e_pid" || true
  e2e_pid=""
  echo "== release: end-to-end tests (ran beside the ASan+UBSan build)"
  cat build/ctest-release.log
  local rc w c n
  read -r rc w <build/e2e.status || { rc=1; w="?"; }
  c="$(children_cpu build/e2e.times)"
  n="$(tests_run build/ctest-release.log)"
  echo "-- release: end-to-end tests: ${w} s wall (beside the build), ${c} s CPU"
  summary_rows+=("release: e2e tests (beside build)|$w|$c|${n:--}")
  [ "$rc" = 0 ] || failed_phases+=("release e2e tests")
}
wait_e2e

phase_start "ASan+UBSan: tests (all but e2e)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest asan build/asan -LE e2e || failed_phases+=("ASan+UBSan tests")
phase_end

phase_start "TSan build (concurrency tests)"
cmake -S "$root" -B build/tsan -G Ninja "${debug_flags[@]}" -DAGENT_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target concurrency_tests
phase_end

phase_start "TSan: concurrency tests"
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" run_ctest tsan build/tsan -L concurrency || failed_phases+=("TSan tests")
phase_end

# At -O1, unlike the sanitizer builds: at -O0 some targets ran ten times
# fewer inputs in their short run, for a third less compile time.
phase_start "libFuzzer build"
cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DAGENT_FUZZ=ON -DAGENT_BUILD_BENCH=OFF -DAGENT_WERROR=ON >/dev/null
fuzzers=(tests/kit/json/json_reader_fuzz tests/libaudit/auparse/fuzz_auparse tests/libaudit/reassembler/fuzz_reassembler
         tests/query/vql/vql_parser_fuzz tests/query/vql/vql_timezone_fuzz
         tests/cnc/fuzz_cnc tests/sources/pcap/fuzz_dns_decode
         tests/libaudit/rule/fuzz_rule_text tests/optimization/fuzz_remote_rules tests/config/fuzz_config_yaml
         tests/delivery/buffer/fuzz_spool_decode tests/libaudit/aucoalesce/fuzz_execve tests/sources/tail/fuzz_charset)
cmake --build build/fuzz -j "$jobs" --target "${fuzzers[@]##*/}"
phase_end

# The fuzzers are single-threaded: run them side by side, then report each.
# A fuzzer with seed inputs beside its source (<name>_seeds) starts from
# them (its new inputs go to a corpus directory of the build), and one
# input may take at most 10 s of the run (a longer one is reported).
run_fuzzers() {
  local pids=() f rc=0 corpus
  for f in "${fuzzers[@]}"; do
    corpus=()
    if [ -d "$root/${f}_seeds" ]; then
      mkdir -p "build/fuzz/${f##*/}_corpus"
      corpus=(-timeout=10 "build/fuzz/${f##*/}_corpus" "$root/${f}_seeds")
    fi
    "build/fuzz/$f" -max_total_time="${FUZZ_SECONDS:-20}" -max_len=4096 -print_final_stats=0 "${corpus[@]}" \
      >"build/fuzz/${f##*/}.log" 2>&1 &
    pids+=("$!")
  done
  for i in "${!fuzzers[@]}"; do
    f="${fuzzers[$i]}"
    echo "-- ${f##*/}"
    if ! wait "${pids[$i]}"; then
      rc=1
      cat "build/fuzz/${f##*/}.log"
    else
      tail -n 2 "build/fuzz/${f##*/}.log"
    fi
  done
  return "$rc"
}
phase_start "libFuzzer runs (${FUZZ_SECONDS:-20} s each, side by side)"
run_fuzzers || failed_phases+=("fuzz runs")
phase_tests="${#fuzzers[@]}"
phase_end

phase_start "host's service and agent folders unchanged"
if ! host_diff="$(diff <(printf '%s\n' "$host_before") <(host_state | sort))"; then
  echo "the tests changed the host (< before, > after):"
  printf '%s\n' "$host_diff"
  failed_phases+=("host changed by the tests")
fi
phase_end
