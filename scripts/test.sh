#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs the Debian packages,
# checks the format and the layers, builds and runs the suite, then again
# under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, and short libFuzzer runs. Each phase prints its wall and CPU time.
#
# Compile time is most of the cost, so the CI builds keep line tables only
# (-g1 / -gline-tables-only): enough for sanitizer reports and backtraces
# with file and line, far less debug information to write and link. The
# sanitizer builds stay at -O0: -O1 made them compile about twice as long,
# more than it saves on the test runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${AGENT_JOBS:-$(nproc)}"
TIMEFORMAT='-- %lR wall, %lU user, %lS sys'

"$root/scripts/install-deps.sh"

run_suite() {  # <build dir> <build target> <ctest args...> -- <cmake args...>
  local dir="$1" target="$2"; shift 2
  local ctest_args=() cmake_args=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ "$#" -gt 0 ] && shift
  cmake_args=("$@")
  cmake -S "$root" -B "$dir" -G Ninja "${cmake_args[@]}" >/dev/null
  echo "-- build"
  time cmake --build "$dir" -j "$jobs" --target "$target"
  echo "-- tests"
  time ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

# Flags of the sanitizer builds: no optimisation, line tables only.
debug_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"
             -DAGENT_BUILD_BENCH=OFF)

echo "== checks: format and layers"
time { bash "$root/scripts/check-format.sh" && /usr/bin/python3 "$root/scripts/check-layers.py"; }

echo "== release build and tests"
run_suite build/release all -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan all -- "${debug_flags[@]}" -DAGENT_SANITIZE=ON

echo "== ThreadSanitizer (concurrency tests)"
TSAN_OPTIONS=halt_on_error=1 \
  run_suite build/tsan concurrency_tests -L concurrency -- "${debug_flags[@]}" -DAGENT_TSAN=ON

echo "== libFuzzer (short runs)"
cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DAGENT_FUZZ=ON -DAGENT_BUILD_BENCH=OFF >/dev/null
fuzzers=(tests/kit/json/json_reader_fuzz tests/libaudit/auparse/fuzz_auparse tests/libaudit/reassembler/fuzz_reassembler
         tests/sources/pcap/fuzz_dns_decode)
echo "-- build"
time cmake --build build/fuzz -j "$jobs" --target "${fuzzers[@]##*/}"
# The fuzzers are single-threaded: run them side by side, then report each.
run_fuzzers() {
  local pids=() f rc=0
  for f in "${fuzzers[@]}"; do
    "build/fuzz/$f" -max_total_time="${FUZZ_SECONDS:-20}" -max_len=4096 -print_final_stats=0 \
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
time run_fuzzers
