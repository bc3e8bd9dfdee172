#!/usr/bin/env bash
# Runs every command README.md shows after the build (the indented lines
# after the quick start), in order, from the source directory, with a
# directory of its own in place of /tmp: every path /tmp (alone, as in
# `--out /tmp`, or with more after it) names it instead, and it is TMPDIR,
# for what the commands put in temporary files. The two quick-start
# commands (which install packages and build) are left to CI. The commands
# name the default preset's build directory; another build runs them with
# its own.
# Usage: readme_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1") src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp PYTHONDONTWRITEBYTECODE=1
cd "$src"
# /tmp as a whole path or a path's first part (also in an option such as
# -I/tmp/x); not /tmpfoo, x/tmp or ./tmp.
in_tmp() { TMP=$tmp perl -pe 's{(?:(?<![\w./-])|(?<=-[A-Za-z]))/tmp(?![\w.-])}{$ENV{TMP}}g'; }
[ "$(in_tmp <<<"a /tmp '/tmp/b' c=/tmp:/tmp,/tmp -I/tmp/i /tmpx x/tmp ./tmp")" = \
  "a $tmp '$tmp/b' c=$tmp:$tmp,$tmp -I$tmp/i /tmpx x/tmp ./tmp" ] ||
    { echo "FAIL: /tmp rewriting"; exit 1; }
awk '/^Other things to try/ {on = 1} on && /^    [^ ]/ {sub(/^    /, ""); print}' README.md \
    >"$tmp/commands"
[ "$(wc -l <"$tmp/commands")" -ge 10 ] || { echo "FAIL: README commands not found"; exit 1; }
n=0
while IFS= read -r cmd; do
    n=$((n + 1))
    run=$(in_tmp <<<"$cmd")
    run=${run//build\/default/$build}
    grep -E '(^|[^[:alnum:]_./-]|-[[:alpha:]])/tmp([^[:alnum:]_.-]|$)' >/dev/null <<<"${run//"$tmp"/}" &&
        { echo "FAIL: /tmp left in: $run"; exit 1; }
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
