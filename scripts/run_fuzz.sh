#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for a bounded time on a copy of
# its committed seed corpus (fuzz/corpus/<target>/), so the committed corpus
# never grows. Targets run side by side. Fails if any target finds a crash,
# a broken rule, a leak or a time-out; the inputs that did are kept in
# build/<preset>/artifacts/<target>/ (replay one: build/<preset>/fuzz/<target>
# FILE; every preset builds in build/<its name>).
# The targets are the ones fuzz/CMakeLists.txt defines.
#
# Usage: scripts/run_fuzz.sh [seconds per target, default 60]
#   CP935_FUZZ_MAX_LEN  longest generated input (default 1024 bytes)
#   CP935_FUZZ_PRESET   configure preset to build with (default fuzz; CI: ci-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
max_len="${CP935_FUZZ_MAX_LEN:-1024}"
preset="${CP935_FUZZ_PRESET:-fuzz}"
build="build/$preset"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target fuzz_targets
mapfile -t targets <"$build/fuzz/fuzz_targets.txt"

work="$(mktemp -d "${TMPDIR:-/tmp}/cp935-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/art"
  cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
  (
    cd "$work/$t"
    exec "$OLDPWD/$build/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$t/art/" \
      corpus >"$work/$t/log" 2>&1
  ) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  rc=0
  wait "${pids[$i]}" || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -1)"
  secs="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/$t/log" | tail -1)"
  corpus="$(find "$work/$t/corpus" -type f | wc -l)"
  if [ "$rc" -eq 0 ]; then
    echo "$t: ok, ${runs:-?} executions in ${secs:-?} s, corpus $corpus inputs"
  else
    status=1
    mkdir -p "$artifacts/$t"
    cp "$work/$t/art/"* "$artifacts/$t/" 2>/dev/null || true
    echo "$t: FAILED (exit $rc) after ${runs:-?} executions; inputs kept in $artifacts/$t/"
    grep -m1 -E "^$t: |ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|Assertion" \
      "$work/$t/log" || true
    tail -n 40 "$work/$t/log"
  fi
done
if [ "$status" -eq 0 ]; then
  echo "fuzz: all ${#targets[@]} targets clean"
else
  echo "fuzz: some targets failed"
fi
exit "$status"
