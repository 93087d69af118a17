#!/bin/sh
# The man page renders without a single warning from man and groff (as lintian checks it), and
# its title line names the project's version.
#   man_page_test.sh PAGE VERSION
set -eu
page=$1
version=$2

if ! command -v man >/dev/null 2>&1 || ! command -v groff >/dev/null 2>&1; then
  # Where everything is installed on purpose (continuous integration), a skip is a failure.
  if [ -n "${KESTRELLE_NO_SKIP:-}" ]; then
    echo "FAILED: man and groff are missing (Debian: man-db, groff) and KESTRELLE_NO_SKIP is set"
    exit 1
  fi
  echo "skipped: man and groff are needed (Debian: man-db, groff)"
  exit 77
fi

status=0
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || status=$?
if [ "$status" -ne 0 ] || [ -n "$warnings" ]; then
  echo "man --warnings -l $page (status $status):"
  printf '%s\n' "$warnings"
  exit 1
fi

if ! grep -q "^\.TH KESTRELLE 1 [0-9-]* \"kestrelle $version\"" "$page"; then
  echo "$page: the .TH line does not name kestrelle $version:"
  grep '^\.TH' "$page" || true
  exit 1
fi
