#!/usr/bin/env bash
# Runs the unit tests of a plain (unsanitized) build under valgrind memcheck:
# any invalid read or write, use of uninitialised memory, bad free or leak
# fails the run.
#
# Usage: scripts/run_valgrind.sh [build dir, default build/default] [extra gtest filter]
#   The build dir is configured and built first with the default preset's
#   settings when it is build/default; any other dir must already be a
#   configured plain build.
#
# No test is left out: the test binary's own malloc (tests/support/
# alloc_hooks.cpp) is replaced by valgrind's, so the allocation tests that
# depend on it see alloc_hooks::active() false and skip themselves (shown as
# skipped, not passed). Child processes (the command-line tool's tests) are
# not followed.
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${1:-build/default}"
extra="${2:-}"
if [ "$dir" = build/default ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default
else
  cmake --build "$dir"
fi

# One suppression: the dynamic loader's own strncmp reads whole words past
# the end of a short string it has just copied (is_dst, while glibc's iconv
# loads one of its modules for the comparison tests); valgrind cannot
# replace that strncmp inside the loader. Nothing of this project is in it.
supp="$(mktemp "${TMPDIR:-/tmp}/cp935-valgrind.XXXXXX.supp")"
trap 'rm -f "$supp"' EXIT
cat >"$supp" <<'SUPP'
{
   loader-strncmp-reads-words-in-is_dst
   Memcheck:Addr8
   fun:strncmp
   fun:is_dst
}
SUPP

filter="${extra:-*}"
valgrind --suppressions="$supp" --tool=memcheck --leak-check=full --show-leak-kinds=definite,possible \
  --errors-for-leak-kinds=definite,possible --track-origins=yes --error-exitcode=1 \
  --num-callers=30 \
  "$dir/tests/unit_tests" --gtest_filter="$filter"
