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
# What the tools here put in temporary files (lintian) goes there too.
export TMPDIR=$tmp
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
    ./usr/share/man/man1/iconv935.1.gz ./usr/share/bash-completion/completions/iconv935 \
    ./usr/share/doc/cp935-utf8/copyright ./usr/share/doc/cp935-utf8/changelog.gz \
    ./usr/lib/python3/dist-packages/cp935/__init__.py \
    ./usr/lib/python3/dist-packages/cp935/dask/__main__.py; do
    grep -qxF "$path" "$tmp/contents" || fail "the package lacks $path"
done
if grep -E '\.[1-9]$' "$tmp/contents"; then fail "manual pages not compressed"; fi
# Shared objects are not executable (Debian's rule for libraries).
dpkg-deb -c "$deb" >"$tmp/listing"
if grep -E '^-..x.* \./usr/lib/.*\.so(\.[0-9.]+)?$' "$tmp/listing"; then
    fail "executable shared objects"
fi
if grep -qvE '^\./(usr/(bin|lib|include|share)(/.*)?|usr/?)?$' "$tmp/contents"; then
    fail "files outside /usr: $(grep -vE '^\./(usr/(bin|lib|include|share)(/.*)?|usr/?)?$' "$tmp/contents")"
fi

[ "$(dpkg-deb -f "$deb" Package)" = cp935-utf8 ] || fail "Package field"
depends=$(dpkg-deb -f "$deb" Depends)
grep libc6 >/dev/null <<<"$depends" || fail "Depends field lacks libc6: $depends"
# The Python package and its extension, built for one interpreter version.
py=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
grep -F "python3 (>= $py~)" >/dev/null <<<"$depends" || fail "Depends field lacks python3 $py: $depends"
description=$(dpkg-deb -f "$deb" Description)
summary=${description%%$'\n'*}
grep -F "converter modules" >/dev/null <<<"$summary" || fail "Description: $summary"
dpkg-deb -I "$deb" >"$tmp/info"
for f in prerm shlibs triggers; do
    grep -E "^ +[0-9]+ bytes, +[0-9]+ lines +[*]? +$f( |$)" >/dev/null "$tmp/info" || fail "no $f in the control archive"
done

echo "== installed and removed by dpkg in a root of its own, bytecode written in between"
root=$tmp/dpkgroot
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless)
"${dpkg_root[@]}" --force-depends -i "$deb" >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out"; fail "dpkg -i"; }
env -u PYTHONDONTWRITEBYTECODE PYTHONPATH="$root/usr/lib/python3/dist-packages" python3 -c \
    'import cp935, cp935.dask; assert b"\xc1\x0e\x5b\xcf\x0f".decode("cp935") == "A\u4e2d"'
[ -d "$root/usr/lib/python3/dist-packages/cp935/__pycache__" ] || fail "the interpreter wrote no bytecode"
"${dpkg_root[@]}" -r cp935-utf8 >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out"; fail "dpkg -r"; }
left=$(cd "$root" && find usr -mindepth 0 2>/dev/null || true)
[ -z "$left" ] || fail "dpkg -r left: $left"

# lintian, where installed (apt-get install lintian): nothing but the tags
# cmake/Packaging.cmake explains.
if command -v lintian >/dev/null 2>&1; then
    echo "== lintian"
    lintian --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || true
    cat "$tmp/lintian"
    if grep -E '^[EW]: ' "$tmp/lintian" | grep -vE ': (link-to-shared-library-in-wrong-package|package-name-doesnt-match-sonames|pkg-config-unavailable-for-cross-compilation) ' >/dev/null; then
        fail "lintian tags not explained in cmake/Packaging.cmake"
    fi
else
    echo "== lintian not installed: its check left out"
fi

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
