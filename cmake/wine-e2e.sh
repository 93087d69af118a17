#!/bin/sh
# Runs the end-to-end tables against the Windows build under Wine, with the texts that this
# system's message table gives for the error codes that the tables name.
#   wine-e2e.sh SYSTEM_TEXTS_EXE KESTRELLE_EXE E2E_RUNNER   (WINEPREFIX and the rest from the
#                                                            environment)
set -eu
texts_exe=$1
tool_exe=$2
runner=$3
texts=$(mktemp)
trap 'rm -f "$texts"' EXIT
wine "$texts_exe" >"$texts"
python3 "$runner" --tool "wine $tool_exe" --platform windows --texts "$texts"
