#!/usr/bin/env bash
# Wall time of converting one big file (copies of the fixture, ~300 MB) with
# `iconv935 -j N` for several N, next to ICU's uconv and glibc's iconv on the
# same file, in one run; every output is compared with the one-thread output.
# Then the instructions per character of the portable run kernel (callgrind).
#
# Usage: bench/parallel_bench.sh [build dir, default build/default]
#   SIZE_MB=300 JOBS="1 2 4 8 15" ROUNDS=3 WORKDIR=/dev/shm   (environment)
#   OUTDIRS="dir ... /dev/null"  BEFORE=other/bin/iconv935
# The commands read the input file from WORKDIR (default /dev/shm when it
# exists, so that no disk sets the pace, else TMPDIR or /tmp) and write their
# output to a file in each of OUTDIRS in turn (default WORKDIR; /dev/null
# means no file), one table each; the wall time covers the whole command.
# BEFORE adds the rows of another build of iconv935, measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/default}"
tool="$build/bin/iconv935"
bench="$build/bench/decode_bench"
size_mb="${SIZE_MB:-300}"
jobs="${JOBS:-1 2 4 8 15}"
rounds="${ROUNDS:-3}"
fixture=tests/data/zh_text.cp935
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }

workdir="${WORKDIR:-}"
if [ -z "$workdir" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then workdir=/dev/shm; else workdir="${TMPDIR:-/tmp}"; fi
fi
work="$(mktemp -d "$workdir/cp935-parallel-XXXXXX")"
trap 'rm -rf "$work"' EXIT
outdirs="${OUTDIRS:-$work}"
before="${BEFORE:-}"
input="$work/input.cp935"
copies=$(( size_mb * 1000000 / $(stat -c %s "$fixture") + 1 ))
for _ in $(seq "$copies"); do cat "$fixture"; done > "$input"
bytes=$(stat -c %s "$input")

echo "parallel_bench: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "  input  $input: $bytes bytes ($copies copies of $fixture)"
echo "  rounds $rounds (median shown)"
echo

# Median wall seconds of a command writing to $out, rounds times. The output
# of the round before is removed first, outside the time: freeing its pages
# is not part of the command.
wall() {
  local times=()
  for _ in $(seq "$rounds"); do
    local t0 t1
    [ "$out" = /dev/null ] || rm -f "$out"
    t0=$(date +%s.%N)
    "$@" > "$out"
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (rounds + 1) / 2 ))p"
}

# Output is compared with the one-thread output (not for /dev/null).
same() {
  [ "$out" = /dev/null ] || cmp -s "$out" "$work/reference" || echo "  $1: OUTPUT DIFFERS ($out)"
}

"$tool" "$input" > "$work/reference"
out_bytes=$(stat -c %s "$work/reference")
for outdir in $outdirs; do
  if [ "$outdir" = /dev/null ]; then out=/dev/null label=/dev/null; else
    label="$outdir/ ($(stat -f -c %T "$outdir"))"
    outdir="$(mktemp -d "$outdir/cp935-parallel-out-XXXXXX")"
    out="$outdir/out"
  fi
  declare -A secs=()
  names=()
  for n in $jobs; do
    names+=("iconv935 -j $n")
    secs["iconv935 -j $n"]=$(wall "$tool" -j "$n" "$input")
    same "iconv935 -j $n"
    if [ -n "$before" ]; then
      names+=("before -j $n")
      secs["before -j $n"]=$(wall "$before" -j "$n" "$input")
      same "before -j $n"
    fi
  done
  # The file system's own pace: dd writing as many bytes as the output has,
  # 1 MiB at a time from one buffer. No command that writes this output can
  # be faster; its row is the ceiling of the rows above.
  if [ "$out" != /dev/null ]; then
    names+=("write only (dd)")
    secs["write only (dd)"]=$(wall dd if=/dev/zero bs=1M count="$(( out_bytes / 1048576 + 1 ))" status=none)
  fi
  names+=("glibc iconv")
  secs["glibc iconv"]=$(wall iconv -f IBM935 -t UTF-8 "$input")
  same "glibc iconv"
  if command -v uconv > /dev/null; then
    names+=("ICU uconv")
    secs["ICU uconv"]=$(wall uconv -f ibm-935 -t UTF-8 "$input")
    same "ICU uconv"
  fi
  [ "$out" = /dev/null ] || rm -rf "$outdir"

  glibc=${secs["glibc iconv"]}
  uconv=${secs["ICU uconv"]:-0}
  echo "output to $label"
  printf '%-20s %9s %10s %9s %9s\n' command "wall s" "MB/s" "x glibc" "x uconv"
  for name in "${names[@]}"; do
    s=${secs[$name]}
    mbs=$(echo "$bytes / $s / 1000000" | bc -l)
    xg=$(echo "$glibc / $s" | bc -l)
    xu=$( [ "$uconv" != 0 ] && echo "$uconv / $s" | bc -l || echo 0)
    printf '%-20s %9.3f %10.1f %8.2fx %8.2fx\n' "$name" "$s" "$mbs" "$xg" "$xu"
  done
  echo
done
echo "  MB = 10^6 input bytes; wall time of the whole command (read, convert, write);"
echo "  write only: dd writing the output's $out_bytes bytes to the same place"

# Instructions per character of the portable kernel: the module build that
# fixes it, one call over a few copies of each corpus, under callgrind.
if command -v valgrind > /dev/null && [ -x "$bench" ]; then
  echo
  echo "callgrind: instructions per output character, module one call"
  for corpus in "$fixture" bench/data/zh_man.cp935; do
    for variant in "portable" "avx2" "per-character loop"; do
      log="$work/callgrind.out"
      report=$(valgrind --tool=callgrind --callgrind-out-file="$log" --toggle-collect=_icv_iconv \
        "$bench" --only "module [$variant], one call" --corpus "$corpus" --size 3 --rounds 1 \
        2>/dev/null)
      chars=$(echo "$report" | sed -n 's/.*bytes, \([0-9]*\) characters.*/\1/p' || true)
      # Everything inside _icv_iconv, over the check run and the one timed round
      # (no early exit from the pipe: with pipefail its SIGPIPE would end the script).
      ir=$(callgrind_annotate "$log" 2>/dev/null |
        awk '/PROGRAM TOTALS/ && !done {gsub(",", "", $1); print $1; done = 1}' || true)
      if [ -n "$chars" ] && [ -n "$ir" ]; then
        printf '  %-28s %-22s %6.1f instructions/char\n' "$(basename "$corpus")" "$variant" \
          "$(echo "$ir / (2 * $chars)" | bc -l)"
      fi
    done
  done
fi
