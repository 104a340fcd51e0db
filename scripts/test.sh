#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs the Debian packages,
# builds and runs the suite, then again under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

"$root/scripts/install-deps.sh"

run_suite() {  # <build dir> <build target> <ctest args...> -- <cmake args...>
  local dir="$1" target="$2"; shift 2
  local ctest_args=() cmake_args=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ "$#" -gt 0 ] && shift
  cmake_args=("$@")
  cmake -S "$root" -B "$dir" -G Ninja "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

echo "== release build and tests"
run_suite build/release all -- -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan all -- -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON -DAGENT_BUILD_BENCH=OFF

echo "== ThreadSanitizer (concurrency tests)"
TSAN_OPTIONS=halt_on_error=1 \
  run_suite build/tsan concurrency_tests -L concurrency -- -DCMAKE_BUILD_TYPE=Debug -DAGENT_TSAN=ON -DAGENT_BUILD_BENCH=OFF

echo "== libFuzzer (short runs)"
cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DAGENT_FUZZ=ON -DAGENT_BUILD_BENCH=OFF >/dev/null
fuzzers=(tests/json/json_reader_fuzz tests/libaudit/auparse/fuzz_auparse tests/libaudit/reassembler/fuzz_reassembler)
cmake --build build/fuzz -j "$jobs" --target "${fuzzers[@]##*/}"
for f in "${fuzzers[@]}"; do
  echo "-- ${f##*/}"
  "build/fuzz/$f" -max_total_time="${FUZZ_SECONDS:-20}" -max_len=4096 -print_final_stats=0 2>&1 | tail -n 2
done
