#!/usr/bin/env bash
# Lint gates: the code is clang-formatted, src/ passes clang-tidy with no finding, the code
# that runs a helper thread passes ThreadSanitizer, and the Ansible role passes ansible-lint's
# production profile.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-packages.sh clang-14 clang-format-14 clang-tidy-14 libclang-rt-14-dev ansible-lint

echo "== clang-format"
git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'fuzz/*.h' \
  'bench/*.cpp' 'bench/*.h' | xargs clang-format-14 --dry-run --Werror

echo "== clang-tidy"
cmake -S . -B build/tidy -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
run-clang-tidy-14 -p build/tidy -quiet "$PWD/src/"

echo "== ThreadSanitizer"
cmake --workflow --preset tsan

echo "== ansible-lint (production profile)"
(cd contrib/ansible && ansible-lint --profile production)
