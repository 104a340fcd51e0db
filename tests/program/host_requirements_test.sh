#!/usr/bin/env bash
# The README's "Supported hosts" figures against the built agent: the
# newest glibc and libstdc++ symbol versions it links and the shared
# libraries it needs. A dependency or a newer symbol that the README does
# not name fails here.
#   host_requirements_test.sh AGENT README
set -euo pipefail
agent="$1"
readme="$2"
fail() { echo "FAIL: $*"; exit 1; }
command -v objdump >/dev/null || { echo "skipped: no objdump"; exit 77; }

section="$(sed -n '/^### Supported hosts/,/^## /p' "$readme")"
[ -n "$section" ] || fail "README has no \"Supported hosts\" section"

newest() {  # <prefix>: the newest version of that prefix the agent links
  objdump -T "$agent" | grep -o "($1[0-9.]*)" | tr -d '()' | sort -uV | tail -n 1
}
glibc="$(newest GLIBC_)"
glibcxx="$(newest GLIBCXX_)"
[ -n "$glibc" ] && [ -n "$glibcxx" ] || fail "no versioned glibc or libstdc++ symbols in $agent"
grep -qF "newest symbol version it links: \`$glibc\`" <<<"$section" || fail "the agent links up to $glibc"
grep -qF "glibc ${glibc#GLIBC_} or later" <<<"$section" || fail "the agent needs glibc ${glibc#GLIBC_}"
grep -qF "\`$glibcxx\`" <<<"$section" || fail "the agent links libstdc++ up to $glibcxx"

# The libraries of the toolchain are named above; the others one by one.
needed="$(objdump -p "$agent" | awk '$1 == "NEEDED" { print $2 }' |
  grep -vxE 'libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libstdc\+\+\.so\.6' | sort -u)"
listed="$(grep -o 'lib[a-z0-9+_-]*\.so\.[0-9.]*[0-9]' <<<"$section" | sort -u)"
[ "$needed" = "$listed" ] || {
  diff <(echo "$needed") <(echo "$listed") || true
  fail "the README's libraries (right) are not the ones the agent needs (left)"
}
echo "ok: $glibc, $glibcxx, $(wc -l <<<"$needed") libraries"
