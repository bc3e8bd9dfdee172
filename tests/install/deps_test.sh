#!/usr/bin/env bash
# scripts/install-deps.sh does nothing when the packages are there: with
# apt-get and sudo replaced by programs that record being called, it exits 0,
# prints nothing and calls neither; with a package missing it asks apt-get
# to install just that one.
# Usage: deps_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\n' "$tool" "$tmp" >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
list=$("$src/scripts/install-deps.sh" --list)
grep -qx cmake <<<"$list" || { echo "FAIL: --list: $list"; exit 1; }
out=$(PATH="$tmp/bin:$PATH" "$src/scripts/install-deps.sh" 2>&1) || {
  echo "FAIL: install-deps.sh failed: $out"; exit 1; }
[ -z "$out" ] || { echo "FAIL: install-deps.sh printed: $out"; exit 1; }
[ ! -e "$tmp/called" ] || { echo "FAIL: it called $(cat "$tmp/called")"; exit 1; }
# With a package that is not there it does call the package manager.
sed 's/^  cmake /  cmake no-such-package-for-this-test /' "$src/scripts/install-deps.sh" >"$tmp/deps.sh"
PATH="$tmp/bin:$PATH" bash "$tmp/deps.sh" >/dev/null 2>&1 || true
grep -qE "^apt-get install .* no-such-package-for-this-test$" "$tmp/called" ||
  { echo "FAIL: apt-get was not asked for the missing package: $(cat "$tmp/called" 2>/dev/null)"; exit 1; }
echo "all passed"
