#!/usr/bin/env bash
# Lint gates, run first: the lint workflow (clang-format over the code, clang-tidy over src/ with
# the checks and thresholds in .clang-tidy, pyflakes over the Python, shellcheck over the shell
# scripts, ansible-lint's production profile over the Ansible role, the generated Unicode table
# made again and compared), then ThreadSanitizer over the code that runs a helper thread. Every
# finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-packages.sh clang-14 clang-format-14 clang-tidy-14 libclang-rt-14-dev \
  pyflakes3 shellcheck git ansible-lint
# Node and npm regenerate the Unicode table. A machine may have them from another source than
# Debian's packages (whose npm conflicts with such a nodejs): Debian's only where they are missing.
node_packages=()
command -v node >/dev/null || node_packages+=(nodejs)
command -v npm >/dev/null || node_packages+=(npm)
if ((${#node_packages[@]})); then
  bash .ci/install-packages.sh "${node_packages[@]}"
fi

echo "== lint workflow"
cmake --workflow --preset lint

echo "== ThreadSanitizer"
cmake --workflow --preset tsan
