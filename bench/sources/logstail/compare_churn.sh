#!/usr/bin/env bash
# Before and after, in one run: builds the benchmark of watched files that
# come and go (churn_bench.cc) from a base revision (default: main) in a
# tree and build directory of its own, and from this tree, then runs the
# two binaries alternately.
#
# Usage: bench/sources/logstail/compare_churn.sh [base revision]
# BENCH_WORK names the work directory (default /tmp/logstail-churn-compare).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
base="${1:-main}"
work="${BENCH_WORK:-/tmp/logstail-churn-compare}"
jobs="${AGENT_JOBS:-4}"
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
       -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

rm -rf "$work/src"
mkdir -p "$work/src"
git -C "$root" archive "$base" | tar -x -C "$work/src"
# The same benchmark source on both sides.
cp "$root/bench/sources/logstail/churn_bench.cc" "$root/bench/sources/logstail/watcher_compat.h" "$work/src/bench/sources/logstail/"
grep -q logstail_churn_bench "$work/src/bench/sources/logstail/CMakeLists.txt" ||
  echo 'agent_bench(logstail_churn_bench SOURCES churn_bench.cc DEPS agent_sources_logstail)' \
    >>"$work/src/bench/sources/logstail/CMakeLists.txt"

cmake -S "$work/src" -B "$work/build-before" "${flags[@]}" >/dev/null
cmake --build "$work/build-before" -j "$jobs" --target logstail_churn_bench
cmake -S "$root" -B "$root/build/release" "${flags[@]}" >/dev/null
cmake --build "$root/build/release" -j "$jobs" --target logstail_churn_bench

before="$work/build-before/bench/sources/logstail/logstail_churn_bench"
after="$root/build/release/bench/sources/logstail/logstail_churn_bench"
for round in 1 2; do
  for side in before after; do
    bin="$before"
    [ "$side" = after ] && bin="$after"
    echo "== $side (round $round)"
    "$bin" 2>&1 | grep -E 'BM_|^-' || true
  done
done
