#!/bin/sh
# kestrelle.exe writing to a console. Under a terminal Wine gives a Windows program a console whose
# code page (437) has neither "é" nor "€": only text handed over as characters reaches the
# terminal intact, where the UTF-8 bytes written as they are would show as "caf├⌐".
#   wine_console_test.sh KESTRELLE_EXE   (WINEPREFIX and the rest from the environment)
set -eu
tool=$1
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
status=0
script -qec "wine '$tool' 'café-€.json' https://h id secret" /dev/null </dev/null >output || status=$?
expected='Error reading file: open café-€.json: '
if [ "$status" -ne 1 ] || ! grep -qF "$expected" output; then
  echo "exit status $status, output:" >&2
  od -c output >&2
  exit 1
fi
