#!/usr/bin/env bash
# The shipped forms of the tool: the Debian package (built, checked by lintian, its contents
# listed), the installed tree of `cmake --install`, and the Windows ZIP with its version resource.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-packages.sh g++ cmake make dpkg-dev lintian man-db groff binutils \
  g++-mingw-w64-x86-64-posix unzip

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
version=$(sed -n '/^project(kestrelle/,/)/s/^ *VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]]

echo "== man page"
sh tests/docs/man_page_test.sh docs/kestrelle.1 "$version"

echo "== Debian package"
rm -f build/package/kestrelle_*.deb
cmake --workflow --preset package
deb=(build/package/kestrelle_"$version"-*_amd64.deb)
dpkg-deb --info "${deb[0]}"
dpkg-deb --contents "${deb[0]}" | awk '{print $1, $6}' | tee "$scratch/deb-contents"
for path in ./usr/bin/kestrelle ./usr/share/man/man1/kestrelle.1.gz \
  ./usr/share/doc/kestrelle/README.md ./usr/share/doc/kestrelle/LICENSE \
  ./usr/share/doc/kestrelle/copyright ./usr/share/doc/kestrelle/changelog.Debian.gz; do
  grep -q " $path\$" "$scratch/deb-contents" || { echo "missing from the package: $path"; exit 1; }
done
dpkg-deb --field "${deb[0]}" Depends | grep -q libc6
# Errors fail the build; warnings and notes are shown.
lintian --fail-on error --display-info "${deb[0]}"
# Its dependencies resolve on this system, and the unpacked program runs.
apt-get install --simulate "./${deb[0]}" >/dev/null
dpkg-deb --extract "${deb[0]}" "$scratch/deb"
"$scratch/deb/usr/bin/kestrelle" --version | grep -qx "kestrelle $version"

echo "== cmake --install of the release build"
cmake --workflow --preset release
cmake --install build/release --prefix "$scratch/prefix" --strip
(cd "$scratch/prefix" && find . -type f | sort) | tee "$scratch/installed"
diff -u - "$scratch/installed" <<'LAYOUT'
./bin/kestrelle
./share/doc/kestrelle/LICENSE
./share/doc/kestrelle/README.md
./share/man/man1/kestrelle.1
LAYOUT
"$scratch/prefix/bin/kestrelle" --version | grep -qx "kestrelle $version"
MANPATH="$scratch/prefix/share/man" man -w kestrelle >/dev/null

echo "== Windows ZIP"
rm -f build/windows-package/kestrelle-*.zip
cmake --workflow --preset windows-package
zip=build/windows-package/kestrelle-"$version"-win64.zip
unzip -Z1 "$zip" | sort | tee "$scratch/zip-contents"
diff -u - "$scratch/zip-contents" <<ZIP
kestrelle-$version-win64/LICENSE
kestrelle-$version-win64/README.md
kestrelle-$version-win64/kestrelle.exe
ZIP
unzip -q "$zip" -d "$scratch/zip"
exe="$scratch/zip/kestrelle-$version-win64/kestrelle.exe"
# The version resource, as Windows shows it in the file's properties (UTF-16 strings).
strings -el "$exe" | grep -A1 -x -E 'FileVersion|ProductVersion' | grep -c -x "$version" | grep -qx 2
strings -el "$exe" | grep -qx kestrelle
# Linked statically: only the system's own DLLs.
x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | sort -f | tee "$scratch/dlls"
if grep -v -i -x -E 'kernel32\.dll|advapi32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-.*\.dll' \
  "$scratch/dlls"; then
  echo "kestrelle.exe needs a DLL that Windows does not bring"
  exit 1
fi
