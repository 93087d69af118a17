#!/usr/bin/env bash
# Each fuzz target for a bounded time under AddressSanitizer and UBSan, starting from its
# committed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-packages.sh clang-14 libclang-rt-14-dev

bash fuzz/run_fuzzers.sh 60
