#!/usr/bin/env bash
# The installed tree as a user gets it from `cmake --install --strip`: the
# tool and the host library find the installed modules (also after the tree
# is moved), the binaries are stripped, a C99 program built with cc against
# icv/icv.h loads the installed module, programs build against the host
# library through pkg-config and through the CMake package, the man page
# renders without warnings and the bash completion loads.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CMAKE
set -euo pipefail
# (No `cmd | grep`: with pipefail, grep leaving at the first match could fail
# cmd by SIGPIPE; output is captured first.)
build=$1 src=$2 cmake=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
sample=$src/examples/sample.cp935
expected=$src/examples/sample.utf8
module="lib/iconv/IBM-CP935%UTF-8.so"

"$cmake" --install "$build" --prefix "$tmp/first" --strip >/dev/null
# Moved after installing: nothing may depend on the install prefix.
mv "$tmp/first" "$tmp/prefix"
prefix=$tmp/prefix

echo "== the tool converts the sample and names the module directory it uses"
"$prefix/bin/iconv935" "$sample" | cmp - "$expected" || fail "iconv935 output differs"
grep -xF "  $prefix/lib/iconv" >/dev/null <<<"$("$prefix/bin/iconv935" --help)" ||
    fail "--help does not name $prefix/lib/iconv"
grep -F "IBM-CP935 -> UTF-8	$prefix/$module" >/dev/null <<<"$("$prefix/bin/iconv935" -l)" || fail "-l"

echo "== stripped binaries"
grep '\.symtab' >/dev/null <<<"$(readelf -S "$build/bin/iconv935")" ||
    fail "the build tree's tool has no symbol table: the check below would prove nothing"
for f in bin/iconv935 lib/libicvhost.so.0.1.0 "$module"; do
    [ -f "$prefix/$f" ] || fail "$f not installed"
    if grep -E '\.symtab|\.debug_info' >/dev/null <<<"$(readelf -S "$prefix/$f")"; then fail "$f is not stripped"; fi
done

echo "== a C99 program built with cc loads the installed module"
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$prefix/include" \
    "$src/tests/install/load_module.c" -ldl -o "$tmp/load_module"
"$tmp/load_module" "$prefix/$module" "$sample" >"$tmp/c.out"
cmp "$tmp/c.out" "$expected" || fail "the C program's output differs"

echo "== a program built through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pc_libdir=$(pkg-config --variable=libdir icvhost)
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Werror "$src/tests/install/consumer.cpp" $(pkg-config --cflags --libs icvhost) \
    -Wl,-rpath,"$pc_libdir" -o "$tmp/pc_consumer"
[ "$(realpath "$(pkg-config --variable=moduledir icvhost)")" = "$prefix/lib/iconv" ] ||
    fail "pkg-config moduledir"
[ "$("$tmp/pc_consumer" --module-dir)" = "$prefix/lib/iconv" ] ||
    fail "default_module_dir() is $("$tmp/pc_consumer" --module-dir)"
"$tmp/pc_consumer" "$sample" | cmp - "$expected" || fail "pkg-config consumer output differs"

echo "== a program built through the CMake package"
"$cmake" -S "$src/tests/install/consumer" -B "$tmp/cmake_consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$tmp/cmake_consumer" >/dev/null
[ "$("$tmp/cmake_consumer/consumer" --module-dir)" = "$prefix/lib/iconv" ] ||
    fail "default_module_dir() through CMake is $("$tmp/cmake_consumer/consumer" --module-dir)"
"$tmp/cmake_consumer/consumer" "$sample" | cmp - "$expected" || fail "CMake consumer output differs"

echo "== the man page renders without warnings"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/iconv935.1" \
    >"$tmp/man.out" 2>"$tmp/man.err" || fail "man failed: $(cat "$tmp/man.err")"
[ ! -s "$tmp/man.err" ] || fail "man warns: $(cat "$tmp/man.err")"
grep -qE "iconv935 +- +convert +text +between +code +page +935" "$tmp/man.out" || fail "man page NAME"
grep -q -- "--record-length" "$tmp/man.out" || fail "man page options"

echo "== the bash completion"
completion=$prefix/share/bash-completion/completions/iconv935
got=$(bash -c 'source "$1"; COMP_WORDS=(iconv935 --newl); COMP_CWORD=1; _iconv935
               echo "${COMPREPLY[*]}"' _ "$completion")
[ "$got" = "--newline=nel --newline=lf" ] || fail "completion of --newl gave '$got'"
got=$(bash -c 'source "$1"; COMP_WORDS=("$2" -f CSI); COMP_CWORD=2; _iconv935
               echo "${COMPREPLY[*]}"' _ "$completion" "$prefix/bin/iconv935")
[ "$got" = "CSIBM935" ] || fail "completion of -f CSI gave '$got'"
got=$(bash -c 'source "$1"; COMP_WORDS=("$2" -f IBM-C); COMP_CWORD=2; _iconv935
               echo "${COMPREPLY[*]}"' _ "$completion" "$prefix/bin/iconv935")
# Every installed module's page (the code page 935 modules and the other pages').
[ "$got" = "IBM-CP1364 IBM-CP1371 IBM-CP1388 IBM-CP930 IBM-CP933 IBM-CP935 IBM-CP937 IBM-CP939" ] ||
    fail "completion of -f IBM-C gave '$got'"

echo "== the licence"
grep -q "^MIT License" "$prefix/share/doc/cp935_utf8/LICENSE" || fail "LICENSE"
echo "all passed"
