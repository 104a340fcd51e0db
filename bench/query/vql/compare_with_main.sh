#!/usr/bin/env bash
# Builds main's query engine beside this tree's in one benchmark program
# and runs it: every case twice, before (main) and after (this tree), on
# the same inputs. Usage: [BENCH=vql_bounds_bench] bench/query/vql/compare_with_main.sh [ref] [benchmark flags...]
# (BENCH: vql_compare_bench, the default, or vql_bounds_bench.) The copy of
# main's engine and the build go under build/vql-compare.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
ref="${1:-main}"
shift || true
bench="${BENCH:-vql_compare_bench}"
out="$root/build/vql-compare"
rm -rf "$out/before"
mkdir -p "$out/before"
# Extracted with the time of now (-m), not the commit's: the build must see
# another ref's files as newer than what it compiled from the last one.
git -C "$root" archive "$ref" src/query/vql tests/query/vql/stand_in_plugins.h | tar -x -m -C "$out/before"
cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DAGENT_VQL_BEFORE_DIR="$out/before" >/dev/null
cmake --build "$out/build" -j "${AGENT_JOBS:-4}" --target "$bench"
"$out/build/bench/query/vql/$bench" "$@"
