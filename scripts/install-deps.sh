#!/usr/bin/env bash
# Installs the Debian packages that building, testing, packaging and the
# benchmark need (with sudo when not root), and does nothing when all of
# them are installed already. `scripts/install-deps.sh --list` prints them.
set -euo pipefail

packages=(
  cmake ninja-build gcc g++ clang libclang-rt-14-dev libc6-dev binutils
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev icu-devtools
  python3 gettext valgrind
  pkg-config man-db dpkg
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
