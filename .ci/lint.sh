#!/usr/bin/env bash
# Lint gates, run first: the lint workflow (clang-format over the code, clang-tidy over src/ with
# the checks and thresholds in .clang-tidy, pyflakes over the Python, shellcheck over the shell
# scripts, ansible-lint's production profile over the Ansible role, the generated Unicode table
# made again and compared), then ThreadSanitizer over the code that runs a helper thread. Every
# finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-packages.sh clang-14 clang-format-14 clang-tidy-14 libclang-rt-14-dev \
  pyflakes3 shellcheck nodejs npm git ansible-lint

echo "== lint workflow"
cmake --workflow --preset lint

echo "== ThreadSanitizer"
cmake --workflow --preset tsan
