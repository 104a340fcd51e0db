#!/usr/bin/env bash
# Before and after, in one run on the same files: builds the idle benchmark
# of watched files (idle_bench.cc) from a base revision (default: main) in
# a tree and build directory of its own, and from this tree, then runs the
# two binaries one file count at a time, alternately.
#
# Usage: bench/sources/logstail/compare_idle.sh [base revision] [file counts...]
# BENCH_WORK names the work directory (default /tmp/logstail-idle-compare).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
base="${1:-main}"
shift || true
counts=("${@:-100 1000 5000}")
work="${BENCH_WORK:-/tmp/logstail-idle-compare}"
jobs="${AGENT_JOBS:-4}"
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
       -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

rm -rf "$work/src"
mkdir -p "$work/src"
git -C "$root" archive "$base" | tar -x -C "$work/src"
# The same benchmark source on both sides.
cp "$root/bench/sources/logstail/idle_bench.cc" "$root/bench/sources/logstail/counting_intake.h" \
   "$root/bench/sources/logstail/watcher_compat.h" "$work/src/bench/sources/logstail/"
grep -q logstail_idle_bench "$work/src/bench/sources/logstail/CMakeLists.txt" ||
  cat >>"$work/src/bench/sources/logstail/CMakeLists.txt" <<'CMAKE'
agent_bench(logstail_idle_bench SOURCES idle_bench.cc
  DEPS agent_sources_logstail agent_delivery_shipper agent_testsupport)
CMAKE

cmake -S "$work/src" -B "$work/build-before" "${flags[@]}" >/dev/null
cmake --build "$work/build-before" -j "$jobs" --target logstail_idle_bench
cmake -S "$root" -B "$root/build/release" "${flags[@]}" >/dev/null
cmake --build "$root/build/release" -j "$jobs" --target logstail_idle_bench

before="$work/build-before/bench/sources/logstail/logstail_idle_bench"
after="$root/build/release/bench/sources/logstail/logstail_idle_bench"
for n in ${counts[*]}; do
  for side in before after; do
    bin="$before"
    [ "$side" = after ] && bin="$after"
    echo "== $side, $n files"
    "$bin" --benchmark_filter="BM_IdleFiles/files:$n/" 2>&1 | grep -E 'BM_IdleFiles|^-' || true
  done
done
