#!/bin/sh
# Builds the Windows Installer package of kestrelle.exe:
#   make-msi.sh VERSION WXS FOLDER OUTPUT.msi
# FOLDER holds kestrelle.exe, README.md and LICENSE (the ZIP's files).
#
# wixl turns the WiX source into the package: its files, folders, feature, upgrade rules and
# standard sequences. Debian 12's wixl (0.101) leaves out three things that msibuild, of the same
# tools, adds to the package it made:
# - the Environment table, which wixl does not take from the source, and the two actions that
#   apply it (WriteEnvironmentStrings at install, RemoveEnvironmentStrings at uninstall), which
#   wixl puts in the sequence only for a table it made;
# - the package code: wixl draws a random one, where a rebuild must give the same bytes. It is
#   derived here from the package's inputs, so that any change to them gives a new code;
# - a fixed clock: wixl writes the time it runs as the creation and save times and ignores
#   SOURCE_DATE_EPOCH, so both run under faketime at SOURCE_DATE_EPOCH (the commit's time), and
#   the files are dated that time too.
set -eu
version=$1 wxs=$(realpath "$2") folder=$3 output=$(realpath "$4")
: "${SOURCE_DATE_EPOCH:=$(git -C "$(dirname "$wxs")" log -1 --format=%ct)}"

# The upgrade code of kestrelle.wxs: every code of the package is derived from it.
upgrade_code=6c8e2d4a-3b1f-4e57-9a02-7d5c1e9b4f30
inputs=$(cd "$folder" && cat kestrelle.exe README.md LICENSE "$wxs" | sha256sum | cut -c1-64)
derived_code() {
  python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
    "$upgrade_code" "$1"
}
# A new product code for each version: installing a newer version is then a major upgrade.
product_code=$(derived_code "product $version")
package_code=$(derived_code "package $version $inputs")

clock="@$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')"
fixed_clock() { TZ=UTC faketime -f "$clock" "$@"; }

rm -f "$output"
# The cabinet inside keeps each file's time: the time of the commit, not of the checkout.
touch -d "@$SOURCE_DATE_EPOCH" "$folder/kestrelle.exe" "$folder/README.md" "$folder/LICENSE"
# wixl reads the files by the names in the source, from the folder it runs in.
(cd "$folder" && fixed_clock wixl --arch x64 -D "Version=$version" -D "ProductCode=$product_code" \
  -o "$output" "$wxs")
# The summary: subject, author, platform and language, and the package code.
fixed_clock msibuild "$output" -s \
  "JSON client configuration rewriter for a new API domain and credentials" \
  "The kestrelle authors" "x64;1033" "{$package_code}"
# INSTALLDIR at the end of the system PATH, set at install and taken out at uninstall (the name's
# "=" sets it, "-" removes it at uninstall, "*" makes it the system's; the value's "[~];" appends).
# shellcheck disable=SC2016 # the backquotes quote the SQL's names
fixed_clock msibuild "$output" -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL,
  `Name` LONGCHAR NOT NULL LOCALIZABLE, `Value` LONGCHAR LOCALIZABLE,
  `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)'
fixed_clock msibuild "$output" -q "INSERT INTO \`Environment\`
  (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`)
  VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'Program')"
# The places Windows Installer's own tools give them: after the files are removed and after they
# are installed.
fixed_clock msibuild "$output" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
  VALUES ('RemoveEnvironmentStrings', 3300)"
fixed_clock msibuild "$output" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
  VALUES ('WriteEnvironmentStrings', 5200)"
