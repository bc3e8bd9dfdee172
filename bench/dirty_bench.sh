#!/usr/bin/env bash
# Wall time of converting dirty code page 935 input (illegal bytes among the
# text, as in extracts with binary or packed-decimal fields) with iconv935's
# -c, --substitute, --hex and -c --report, next to ICU's uconv (callbacks
# skip, substitute, escape) and glibc's iconv -c on the same files, in one
# run. Every iconv935 row's output is compared with its --report twin
# (the report's path must give the same bytes).
#
# Usage: bench/dirty_bench.sh [build dir, default build/default]
#   SIZE_MB=16 RATES="1 10 50" ROUNDS=5 WORKDIR=/dev/shm   (environment)
# Inputs: copies of the fixture with illegal bytes put between characters
# (0x41 in single-byte mode, 0xFF in double-byte mode: one illegal byte each,
# the text around unchanged) so that RATE % of all bytes are illegal, and
# "alternating": A and an illegal byte, over and over (every other byte).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/default}"
tool="$build/bin/iconv935"
size_mb="${SIZE_MB:-16}"
rates="${RATES:-1 10 50}"
rounds="${ROUNDS:-5}"
fixture=tests/data/zh_text.cp935
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }

workdir="${WORKDIR:-}"
if [ -z "$workdir" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then workdir=/dev/shm; else workdir="${TMPDIR:-/tmp}"; fi
fi
work="$(mktemp -d "$workdir/cp935-dirty-XXXXXX")"
trap 'rm -rf "$work"' EXIT
out="$work/out"

# The inputs, deterministic.
python3 - "$fixture" "$size_mb" "$work" $rates <<'PY'
import random, sys
src = open(sys.argv[1], 'rb').read()
size = int(float(sys.argv[2]) * 1e6)
work = sys.argv[3]
toks, i, db = [], 0, False
while i < len(src):
    b = src[i]
    n = 2 if db and b not in (0x0E, 0x0F) else 1
    if b == 0x0E: db = True
    if b == 0x0F: db = False
    toks.append((src[i:i + n], db))
    i += n
if db: toks.append((b'\x0f', False))
avg = len(src) / len(toks)
for rate in sys.argv[4:]:
    p = float(rate) / 100
    q = p / (1 - p) * avg  # illegal bytes per character
    rnd = random.Random(935)
    out = bytearray()
    while len(out) < size:
        for t, dbcs in toks:
            out += t
            n = int(q) + (1 if rnd.random() < q - int(q) else 0)
            out += (b'\xff' if dbcs else b'\x41') * n
            if len(out) >= size: break
    open(f'{work}/dirty-{rate}.cp935', 'wb').write(out)
open(f'{work}/dirty-alternating.cp935', 'wb').write(b'\xc1\x41' * (size // 2))
# The other way: UTF-8 text with the byte 0x80 (which begins no form: one
# illegal byte) put between characters.
text = open(sys.argv[1].replace('.cp935', '.utf8'), 'rb').read().decode()
for rate in sys.argv[4:]:
    p = float(rate) / 100
    q = p / (1 - p) * len(text.encode()) / len(text)
    rnd = random.Random(935)
    out = bytearray()
    while len(out) < size:
        for ch in text:
            out += ch.encode()
            n = int(q) + (1 if rnd.random() < q - int(q) else 0)
            out += b'\x80' * n
            if len(out) >= size: break
    open(f'{work}/dirty-{rate}.utf8', 'wb').write(out)
PY

echo "dirty_bench: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "  $(uconv --version 2>/dev/null | head -1 || echo 'no uconv'); glibc $(ldd --version | head -1 | awk '{print $NF}')"
echo "  inputs of about $size_mb MB in $work, rounds $rounds (median shown), output to a file there"
echo

# Median wall seconds of a command writing to $out, rounds times.
wall() {
  local times=()
  for _ in $(seq "$rounds"); do
    local t0 t1
    rm -f "$out"
    t0=$(date +%s.%N)
    "$@" > "$out" 2> /dev/null || true
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (rounds + 1) / 2 ))p"
}

printf '%-12s %-32s %9s %9s %9s %9s\n' input command seconds MB/s "/ uconv" "/ glibc"
for rate in $rates alternating; do
  input="$work/dirty-$rate.cp935"
  bytes=$(stat -c %s "$input")
  label="$rate"; [ "$rate" = alternating ] || label="$rate %"
  uskip=$(wall uconv --callback skip -f ibm-935 -t UTF-8 "$input")
  glibc=$(wall iconv -c -f IBM935 -t UTF-8 "$input")
  row() {  # name seconds
    printf '%-12s %-32s %9.3f %9.1f %9.2f %9.2f\n' "$label" "$1" "$2" \
      "$(echo "$bytes / $2 / 1000000" | bc -l)" "$(echo "$2 / $uskip" | bc -l)" \
      "$(echo "$2 / $glibc" | bc -l)"
  }
  for opt in -c --substitute --hex; do
    row "iconv935 $opt" "$(wall "$tool" "$opt" "$input")"
    "$tool" "$opt" "$input" > "$work/bulk" 2> /dev/null
    row "iconv935 $opt --report" "$(wall "$tool" "$opt" --report="$work/report" "$input")"
    cmp -s "$out" "$work/bulk" || echo "  iconv935 $opt: OUTPUT DIFFERS from the --report run"
  done
  row "uconv --callback skip" "$uskip"
  row "uconv --callback substitute" "$(wall uconv --callback substitute -f ibm-935 -t UTF-8 "$input")"
  row "uconv --callback escape" "$(wall uconv --callback escape -f ibm-935 -t UTF-8 "$input")"
  row "glibc iconv -c" "$glibc"
done
echo
echo "UTF-8 to code page 935 (0x80 between characters)"
printf '%-12s %-32s %9s %9s %9s %9s\n' input command seconds MB/s "/ uconv" "/ glibc"
for rate in $rates; do
  input="$work/dirty-$rate.utf8"
  bytes=$(stat -c %s "$input")
  label="$rate %"
  uskip=$(wall uconv --callback skip -f UTF-8 -t ibm-935 "$input")
  glibc=$(wall iconv -c -f UTF-8 -t IBM935 "$input")
  for opt in -c --substitute --hex; do
    row "iconv935 $opt" "$(wall "$tool" -f UTF-8 -t IBM-CP935 "$opt" "$input")"
    "$tool" -f UTF-8 -t IBM-CP935 "$opt" "$input" > "$work/bulk" 2> /dev/null
    row "iconv935 $opt --report" \
      "$(wall "$tool" -f UTF-8 -t IBM-CP935 "$opt" --report="$work/report" "$input")"
    cmp -s "$out" "$work/bulk" || echo "  iconv935 $opt: OUTPUT DIFFERS from the --report run"
  done
  row "uconv --callback skip" "$uskip"
  row "glibc iconv -c" "$glibc"
done
echo
echo "/ uconv and / glibc: this row's time over uconv --callback skip's and glibc iconv -c's"
echo "on the same input (below 1: faster). glibc steps over two bytes after an illegal lead"
echo "byte in double-byte mode, so its output differs; the times are still of the same work."
