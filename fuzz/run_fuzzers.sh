#!/usr/bin/env bash
# Builds the fuzz preset (clang 14, libFuzzer, AddressSanitizer and UBSan) and runs every fuzz
# target for SECONDS seconds, one after the other, starting from its committed corpus.
#
#   fuzz/run_fuzzers.sh [SECONDS]      (default 60)
#
# New inputs go to build/fuzz/fuzz/work/TARGET, never into the committed corpus. A crash or a
# broken property stops that target, its input is kept in build/fuzz/fuzz/findings/TARGET and the
# script ends with status 1 after running the others. The last lines say how many inputs each
# target executed.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

binaries="$root/build/fuzz/fuzz"
failed=0
summary=()
for binary in "$binaries"/fuzz_*; do
  [[ -f "$binary" && -x "$binary" ]] || continue
  name="${binary##*/fuzz_}"
  case "$name" in
    reader | diff) dictionary="$root/fuzz/dictionaries/json.dict" ;;
    url | replace_url) dictionary="$root/fuzz/dictionaries/url.dict" ;;
    *) dictionary="" ;;
  esac
  work="$binaries/work/$name"
  findings="$binaries/findings/$name"
  mkdir -p "$work" "$findings"
  log="$binaries/$name.log"
  echo "== $name: ${seconds}s"
  status=0
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" ${dictionary:+-dict="$dictionary"} \
    "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [[ $status -ne 0 ]]; then
    failed=1
    tail -n 30 "$log"
    summary+=("$name: ${runs:-?} executions, FAILED (status $status; input in $findings)")
  else
    summary+=("$name: ${runs:-?} executions in ${seconds}s, no crash")
  fi
done
printf '%s\n' "${summary[@]}"
exit "$failed"
