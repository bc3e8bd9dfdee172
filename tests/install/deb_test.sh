#!/usr/bin/env bash
# The Debian package from `cpack -G DEB`: its contents, its control fields,
# and its installed layout (extracted into a temporary root) converting the
# sample.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR CPACK
set -euo pipefail
# (No `cmd | grep`: with pipefail, grep leaving at the first match could fail
# cmd by SIGPIPE; output is captured first.)
build=$1 src=$2 cpack=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
echo "== $(basename "$deb")"

dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$tmp/contents"
cat "$tmp/contents"
for path in ./usr/bin/iconv935 "./usr/lib/iconv/IBM-CP935%UTF-8.so" \
    ./usr/lib/libicvhost.so.0.1.0 ./usr/lib/libicvhost.so.0 ./usr/lib/libicvhost.so \
    ./usr/include/icv/icv.h ./usr/include/icvhost/host.h ./usr/include/icvhost/stream.h \
    ./usr/include/icvhost/records.h ./usr/lib/pkgconfig/icvhost.pc \
    ./usr/lib/cmake/icvhost/icvhostConfig.cmake ./usr/lib/cmake/icvhost/icvhostTargets.cmake \
    ./usr/share/man/man1/iconv935.1 ./usr/share/bash-completion/completions/iconv935 \
    ./usr/share/doc/cp935_utf8/LICENSE; do
    grep -qxF "$path" "$tmp/contents" || fail "the package lacks $path"
done
if grep -qvE '^\./(usr/(bin|lib|include|share)(/.*)?|usr/?)?$' "$tmp/contents"; then
    fail "files outside /usr: $(grep -vE '^\./(usr/(bin|lib|include|share)(/.*)?|usr/?)?$' "$tmp/contents")"
fi

[ "$(dpkg-deb -f "$deb" Package)" = cp935-utf8 ] || fail "Package field"
grep libc6 >/dev/null <<<"$(dpkg-deb -f "$deb" Depends)" || fail "Depends field"

echo "== the extracted layout converts the sample"
dpkg -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/iconv935" "$src/examples/sample.cp935" | cmp - "$src/examples/sample.utf8" ||
    fail "the packaged iconv935's output differs"
grep -xF "  $tmp/root/usr/lib/iconv" >/dev/null <<<"$("$tmp/root/usr/bin/iconv935" --help)" ||
    fail "the packaged tool does not use its own module directory"
for f in usr/bin/iconv935 usr/lib/libicvhost.so.0.1.0 "usr/lib/iconv/IBM-CP935%UTF-8.so"; do
    if grep -E '\.symtab|\.debug_info' >/dev/null <<<"$(readelf -S "$tmp/root/$f")"; then fail "$f is not stripped"; fi
done
echo "all passed"
