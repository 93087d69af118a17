#!/usr/bin/env bash
# The Windows console program: cross-compiled with mingw-w64 and tested under Wine (every unit
# test program, the Windows host layer's own tests and the end-to-end tables against
# kestrelle.exe), and its header's mitigations read with pefile.
set -euo pipefail
cd "$(dirname "$0")/.."

# No display is needed, so none of Wine's recommended desktop packages.
bash .ci/install-packages.sh g++-mingw-w64-x86-64-posix googletest wine wine64 cmake make python3 \
  python3-pefile util-linux

cmake --preset windows
cmake --build --preset windows
# Wine lets root open a read-only file for writing. Without the right to override file
# permissions, the read-only case is checked as Windows checks it; the Wine server starts inside
# this run and inherits the same limit.
setpriv --bounding-set=-dac_override ctest --preset windows
