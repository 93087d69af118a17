#!/usr/bin/env bash
# The Windows console program: cross-compiled with mingw-w64 and tested under Wine (every unit
# test program, the Windows host layer's own tests and the end-to-end tables against
# kestrelle.exe).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix googletest wine wine64 cmake make python3 util-linux)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # No display is needed, so none of Wine's recommended desktop packages.
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake --preset windows
cmake --build --preset windows
# Wine lets root open a read-only file for writing. Without the right to override file
# permissions, the read-only case is checked as Windows checks it; the Wine server starts inside
# this run and inherits the same limit.
setpriv --bounding-set=-dac_override ctest --preset windows
