#!/usr/bin/env bash
# The Windows Installer package, with real tools:
#   msi_test.sh KESTRELLE.msi VERSION
# Its tables, read with msiinfo; then, under Wine in a prefix of its own, a silent per-machine
# install (the files under Program Files, the folder on the system PATH of a new process, one entry
# in the list of programs), an upgrade by a next version built from the same files (it replaces
# the previous one in place: still one entry, the folder once on PATH), the refusal of the older
# version over it, and the uninstall (nothing of it left: files, folder, PATH entry, entry in the
# list of programs).
# Exit status 77 (skipped) when a tool is missing, 1 instead where KESTRELLE_NO_SKIP is set.
set -euo pipefail
msi=$(realpath "$1")
version=$2
root=$(cd "$(dirname "$0")/../.." && pwd)

for tool in msiinfo msibuild wixl faketime wine timeout python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing: $tool (Debian: msitools, wixl, faketime, wine, wine64)"
    [[ -n "${KESTRELLE_NO_SKIP:-}" ]] && exit 1
    exit 77
  fi
done

scratch=$(mktemp -d)
export WINEPREFIX=$scratch/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
cleanup() {
  timeout 60 wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

echo "-- the package's tables (msiinfo)"
# msiinfo writes CR LF line ends.
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
expect_row() { # table, row as msiinfo prints it (tab-separated)
  table "$1" | grep -qxF "$2" || fail "$1 lacks the row: $2"
}
tab=$'\t'
expect_row Property "ProductName${tab}kestrelle"
expect_row Property "ProductVersion${tab}$version"
expect_row Property "Manufacturer${tab}The kestrelle authors"
expect_row Property "ALLUSERS${tab}1"
expect_row Property "UpgradeCode${tab}{6C8E2D4A-3B1F-4E57-9A02-7D5C1E9B4F30}"
expect_row Environment "PATH${tab}=-*PATH${tab}[~];[INSTALLDIR]${tab}Program"
expect_row InstallExecuteSequence "RemoveEnvironmentStrings${tab}${tab}3300"
expect_row InstallExecuteSequence "WriteEnvironmentStrings${tab}${tab}5200"
# A major upgrade: older versions of the same upgrade code are found and removed first.
table Upgrade | grep -q "^{6C8E2D4A-3B1F-4E57-9A02-7D5C1E9B4F30}${tab}${tab}$version${tab}" ||
  fail "Upgrade finds no older version"
table InstallExecuteSequence | grep -q "^RemoveExistingProducts${tab}" ||
  fail "no RemoveExistingProducts"
table File | cut -f3 | sort | diff -u - <(printf '%s\n' LICENSE README.md kestrelle.exe) ||
  fail "the package's files"
msiinfo suminfo "$msi" | tr -d '\r' | grep -qx 'Template: x64;1033' || fail "not a 64-bit package"

echo "-- the next version, from the same files"
msiextract -C "$scratch/files" "$msi" >/dev/null
files=$(dirname "$(find "$scratch/files" -name kestrelle.exe)")
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))"
sh "$root/packaging/windows/make-msi.sh" "$next" "$root/packaging/windows/kestrelle.wxs" "$files" \
  "$scratch/next.msi"
[[ "$(msiinfo export "$scratch/next.msi" Property | grep '^ProductCode')" != \
  "$(table Property | grep '^ProductCode')" ]] || fail "the next version keeps the product code"

echo "-- Wine"
timeout 300 wineboot --init
timeout 120 wineserver --wait
folder="$WINEPREFIX/drive_c/Program Files/kestrelle"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
msiexec() { timeout 300 wine msiexec "$@"; timeout 120 wineserver --wait; }
# The programs of the list of programs (DisplayName kestrelle), one "key version" line each.
entries() {
  timeout 60 wine reg query "$uninstall_key" /s | tr -d '\r' | awk '
    /^HKEY/ { key = $0; name = ""; shown = "" }
    $1 == "DisplayName" { name = $3 }
    $1 == "DisplayVersion" { shown = $3 }
    name == "kestrelle" && shown != "" { print key, shown; name = "" }'
}
system_path() {
  timeout 60 wine reg query "$environment_key" /v PATH | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
}
# How many times the install folder is in the system PATH.
# shellcheck disable=SC1003 # a Windows path, ending in a backslash
on_path() { system_path | tr ';' '\n' | grep -c -i -x -F 'C:\Program Files\kestrelle\' || true; }
# kestrelle by name in a new process, which takes its PATH from the system's, started from a
# folder without it. (Not through Wine's cmd: it stops its search at an empty PATH entry, which
# Wine's msiexec leaves where it removed one.)
mkdir "$scratch/elsewhere"
by_name() { (cd "$scratch/elsewhere" && timeout 60 wine kestrelle --version | tr -d '\r'); }

msiexec /i "$msi" /qn
for file in kestrelle.exe README.md LICENSE; do
  cmp "$files/$file" "$folder/$file" || fail "installed $file differs from the package's"
done
[[ "$(on_path)" == 1 ]] || fail "the folder is not once on the system PATH: $(system_path)"
[[ "$(by_name)" == "kestrelle $version" ]] || fail "kestrelle --version by name: $(by_name)"
entries | tee "$scratch/entries"
if [[ $(wc -l <"$scratch/entries") != 1 ]] || ! grep -q " $version\$" "$scratch/entries"; then
  fail "not one entry of version $version in the list of programs"
fi

msiexec /i "$scratch/next.msi" /qn
entries | tee "$scratch/entries"
if [[ $(wc -l <"$scratch/entries") != 1 ]] || ! grep -q " $next\$" "$scratch/entries"; then
  fail "the upgrade left not one entry of version $next"
fi
[[ "$(on_path)" == 1 ]] || fail "after the upgrade the folder is not once on PATH: $(system_path)"
cmp "$files/kestrelle.exe" "$folder/kestrelle.exe" || fail "the upgrade lost kestrelle.exe"
[[ "$(by_name)" == "kestrelle $version" ]] || fail "kestrelle --version by name after the upgrade: $(by_name)"

# The older package over the newer one is refused, and leaves the newer one as it was.
if timeout 300 wine msiexec /i "$msi" /qn; then fail "the older version installed over the newer"; fi
timeout 120 wineserver --wait
entries | grep -q " $next\$" || fail "the refused downgrade changed the list of programs"

msiexec /x "$scratch/next.msi" /qn
[[ ! -e "$folder" ]] || fail "the uninstall left $(find "$folder")"
[[ "$(on_path)" == 0 ]] || fail "the uninstall left the folder on PATH: $(system_path)"
[[ -z "$(entries)" ]] || fail "the uninstall left an entry in the list of programs"
echo "the package installs, upgrades and uninstalls"
