#!/usr/bin/env bash
# Runs every command README.md shows after the build (the indented lines
# after the quick start), in order, from the source directory, with a
# directory of its own in place of /tmp. The two quick-start commands (which
# install packages and build) are left to CI. The commands name the default
# preset's build directory; another build runs them with its own.
# Usage: readme_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1") src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$src"
awk '/^Other things to try/ {on = 1} on && /^    [^ ]/ {sub(/^    /, ""); print}' README.md \
    >"$tmp/commands"
[ "$(wc -l <"$tmp/commands")" -ge 10 ] || { echo "FAIL: README commands not found"; exit 1; }
n=0
while IFS= read -r cmd; do
    n=$((n + 1))
    run=${cmd//\/tmp\//$tmp/}
    run=${run//build\/default/$build}
    echo "== $cmd"
    # As a user runs it: a chain of commands stops at the first that fails.
    if ! bash -c "$run" >"$tmp/out.$n" 2>&1; then
        cat "$tmp/out.$n"
        echo "FAIL: README command $n failed: $cmd"
        exit 1
    fi
    head -3 "$tmp/out.$n"
done <"$tmp/commands"
echo "all $n commands passed"
