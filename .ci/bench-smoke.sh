#!/usr/bin/env bash
# The benchmark script on the two small corpora, so that the peers, the generator and the output
# checks keep working. Timing ratios are not judged here: CI's machine is shared.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(rapidjson-dev jq libbenchmark-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

python3 bench/run.py --corpora 1kb,1mb --runs 3 --no-targets
