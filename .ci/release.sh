#!/usr/bin/env bash
# The release: every package made by packaging/release.sh into one folder with SHA256SUMS, each
# checked with its platform's own tools: the RPM (rpm -qip/-qlp, rpmlint, installed into a private
# root and run), the MSI (its tables, and install, upgrade and uninstall under Wine), the
# mitigations of every binary, and a second build of the same commit in another folder, later,
# that must give the same bytes. Runs after .ci/package.sh, whose builds it reuses.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-packages.sh g++ cmake make git dpkg-dev binutils g++-mingw-w64-x86-64-posix \
  rpm rpmlint wixl msitools faketime wine wine64 python3 python3-pefile devscripts \
  diffoscope-minimal

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
version=$(sed -n '/^project(kestrelle/,/)/s/^ *VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]]
# Debian's python3-pefile is a module of the system's Python.
python=/usr/bin/python3
started=$SECONDS

echo "== release folder"
sh packaging/release.sh build/dist
(cd build/dist && sha256sum --check --strict SHA256SUMS)
(cd build/dist && ls) | tee "$scratch/dist"
diff -u - "$scratch/dist" <<DIST
SHA256SUMS
kestrelle-$version-1.x86_64.rpm
kestrelle-$version-linux-x86_64
kestrelle-$version-win64.msi
kestrelle-$version-win64.zip
kestrelle_$version-1_amd64.deb
DIST

echo "== RPM"
rpm=build/dist/kestrelle-$version-1.x86_64.rpm
rpm -qip "$rpm" | tee "$scratch/rpm-info"
for field in "Name *: kestrelle" "Version *: $version" "License *: Apache-2.0" "URL *: https://"; do
  grep -q "^$field" "$scratch/rpm-info" || { echo "RPM header lacks: $field"; exit 1; }
done
grep -q '^kestrelle rewrites a service client' "$scratch/rpm-info"
rpm -qlp "$rpm" | tee "$scratch/rpm-files"
diff -u - "$scratch/rpm-files" <<'FILES'
/usr/bin/kestrelle
/usr/share/doc/kestrelle
/usr/share/doc/kestrelle/LICENSE
/usr/share/doc/kestrelle/README.md
/usr/share/man/man1/kestrelle.1.gz
FILES
rpm -qp --licensefiles "$rpm" | grep -qx /usr/share/doc/kestrelle/LICENSE
# The libraries it links to, computed by rpmbuild.
rpm -qp --requires "$rpm" | grep -q '^libc\.so\.6()(64bit)$'
rpm -qp --requires "$rpm" | grep -q '^libstdc++\.so\.6()(64bit)$'
# Errors fail, but for the one of every unsigned package: signing is not done here.
rpmlint "$rpm" | tee "$scratch/rpmlint" || true
# rpmlint ran to its summary line.
grep -q '^ *1 packages and ' "$scratch/rpmlint"
if grep ': E: ' "$scratch/rpmlint" | grep -v ': E: no-signature$'; then
  echo "rpmlint reports an error"
  exit 1
fi
rpm --root "$scratch/rpm-root" --nodeps -i "$rpm"
rpm --root "$scratch/rpm-root" -q kestrelle | grep -qx "kestrelle-$version-1.x86_64"
"$scratch/rpm-root/usr/bin/kestrelle" --version | grep -qx "kestrelle $version"
zcat "$scratch/rpm-root/usr/share/man/man1/kestrelle.1.gz" | grep -q '^\.TH KESTRELLE'

echo "== mitigations"
dpkg-deb --extract "build/dist/kestrelle_${version}-1_amd64.deb" "$scratch/deb"
# Control flow protection is checked below instead (Debian 12's start-up objects carry no note
# for it), and fortify is seen only where a call's bounds were not proved at compile time.
hardening-check --nocfprotection --nofortify "$scratch/deb/usr/bin/kestrelle"
hardening-check "$scratch/deb/usr/bin/kestrelle" >"$scratch/hardening" || true
grep -E -x ' Fortify Source functions: (yes|no, only unprotected functions found!)' \
  "$scratch/hardening"
grep -q -- '-D_FORTIFY_SOURCE=2' build/package/src/CMakeFiles/kestrelle_app.dir/flags.make
# The binaries before stripping, whose symbols show where functions begin: the Debian package's,
# the portable static one, and the Windows program.
"$python" tests/hardening/binary_hardening_test.py elf build/package/kestrelle dynamic
"$python" tests/hardening/binary_hardening_test.py elf build/release/kestrelle static
"$python" tests/hardening/binary_hardening_test.py pe build/windows-package/kestrelle.exe
unzip -q "build/dist/kestrelle-$version-win64.zip" -d "$scratch/zip"
"$python" tests/hardening/binary_hardening_test.py pe \
  "$scratch/zip/kestrelle-$version-win64/kestrelle.exe"

echo "== MSI"
bash tests/packaging/msi_test.sh "build/dist/kestrelle-$version-win64.msi" "$version"
echo "release folder and its checks: $((SECONDS - started)) s"

echo "== the same commit built again, in another folder, later"
started=$SECONDS
git clone --quiet --no-checkout --shared . "$scratch/again"
git -C "$scratch/again" checkout --quiet --detach "$(git rev-parse HEAD)"
# Another umask too, as another builder may have.
(umask 0002 && sh "$scratch/again/packaging/release.sh" >/dev/null)
same=true
compare() { # the first build's file, the second's
  if ! cmp -s "$1" "$2"; then
    echo "differs between the two builds: $1"
    timeout 300 diffoscope --text - "$1" "$2" | head -n 200 || true
    same=false
  fi
}
for file in build/dist/*; do
  compare "$file" "$scratch/again/$file"
done
for binary in build/package/kestrelle build/release/kestrelle build/windows-package/kestrelle.exe; do
  compare "$binary" "$scratch/again/$binary"
done
$same
cat build/dist/SHA256SUMS
echo "the second build: $((SECONDS - started)) s"
