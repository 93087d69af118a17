#!/usr/bin/env bash
# The benchmark script on the two small corpora, so that the peers, the generator and the output
# checks keep working. Timing ratios are not judged here: CI's machine is shared.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-packages.sh rapidjson-dev jq libbenchmark-dev

python3 bench/run.py --corpora 1kb,1mb --runs 3 --no-targets
