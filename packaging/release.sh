#!/bin/sh
# Makes every package of a release from the checked-out commit into one folder with a SHA256SUMS
# file:
#   packaging/release.sh [FOLDER]          (default: build/dist)
# The Debian package, the RPM, the portable static Linux binary, the Windows ZIP and the Windows
# Installer package, each built by its preset. SOURCE_DATE_EPOCH is the commit's time, so that a
# rebuild of the same commit, anywhere and at any time, gives the same bytes (README, "Verifying
# a release"). KESTRELLE_JOBS sets the build's parallel jobs (default: the presets' 2).
set -eu
# Files and folders made for the packages get the usual modes, whatever the caller's umask: the
# Debian package's archive members and the folders its layout script makes take them from it.
umask 022
cd "$(dirname "$0")/.."
dist=${1:-build/dist}
version=$(sed -n '/^project(kestrelle/,/)/s/^ *VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
jobs=${KESTRELLE_JOBS:+-j $KESTRELLE_JOBS}

# configure and build a preset, then pack it with the named package presets
build() {
  configure=$1 build_preset=$2
  shift 2
  cmake --preset "$configure" >/dev/null
  # shellcheck disable=SC2086 # jobs is an option and its number, or nothing
  cmake --build --preset "$build_preset" $jobs
  for package in "$@"; do
    cpack --preset "$package"
  done
}

rm -f build/package/kestrelle[-_]*.deb build/package/kestrelle-*.rpm \
  build/windows-package/kestrelle-*.zip build/windows-package/kestrelle-*.msi
build package package package rpm
build release release
build windows-package windows-package windows-package
build windows-package windows-msi

rm -rf "$dist"
mkdir -p "$dist"
cp build/package/kestrelle_"$version"-1_amd64.deb build/package/kestrelle-"$version"-1.x86_64.rpm \
  build/windows-package/kestrelle-"$version"-win64.zip \
  build/windows-package/kestrelle-"$version"-win64.msi "$dist"/
# The portable binary as `cmake --install --strip` installs it.
cp build/release/kestrelle "$dist/kestrelle-$version-linux-x86_64"
strip --strip-unneeded "$dist/kestrelle-$version-linux-x86_64"
(cd "$dist" && sha256sum -- * >SHA256SUMS)
cat "$dist/SHA256SUMS"
