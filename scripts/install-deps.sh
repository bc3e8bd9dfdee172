#!/usr/bin/env bash
# Installs the Debian packages that building, testing, packaging and the
# benchmark need (with sudo when not root), and does nothing when all of
# them are installed already. `scripts/install-deps.sh --list` prints them.
set -euo pipefail

# Build tools; clang and its sanitizer and libFuzzer runtimes for the fuzz
# targets; the test framework; ICU for the benchmark's ICU peer; Python for
# the table generator's check, and its development files, pytest, Dask and
# PyICU for the cp935 Python package, its tests and benchmark (the glibc
# converters the tests compare with, IBM935 and GB2312, come with libc6);
# cc, readelf, pkg-config, man and dpkg-deb for the tests of the installed
# tree and the Debian package, and lintian for that package's check.
packages=(
  cmake ninja-build gcc g++ libc6-dev clang libclang-rt-14-dev
  libgtest-dev libicu-dev python3
  python3-dev python3-pytest python3-dask python3-distributed python3-icu
  binutils pkg-config man-db dpkg lintian
)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps.sh: no apt-get; install these packages: ${missing[*]}" >&2
  exit 1
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "install-deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
