#!/usr/bin/env bash
# Runs the thread load (thread_load.cc) built from another commit and from
# this tree, one after the other on the same loads. Usage:
#   bench/load/compare_threads.sh [ref=main] [queries] [files]
# The other commit's tree and both builds go under build/thread-compare.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ref="${1:-main}"
shift || true
out="$root/build/thread-compare"
rm -rf "$out/before-src"
mkdir -p "$out/before-src"
git -C "$root" archive "$ref" | tar -x -C "$out/before-src"
# The same load program on both sides.
cp "$root/bench/load/thread_load.cc" "$root/bench/load/CMakeLists.txt" "$out/before-src/bench/load/"
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
for side in before after; do
  src="$root"
  [ "$side" = before ] && src="$out/before-src"
  cmake -S "$src" -B "$out/$side" "${flags[@]}" >/dev/null
  cmake --build "$out/$side" -j "${AGENT_JOBS:-4}" --target thread_load >/dev/null
done
status=0
for side in before after; do
  echo "== $side ($([ "$side" = before ] && echo "$ref" || echo "this tree"))"
  "$out/$side/bench/load/thread_load" "$@" 2>/dev/null || status=$?
done
exit "$status"
