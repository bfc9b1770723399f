#!/usr/bin/env bash
# Runs clang-tidy over the agent's own sources with the checks of .clang-tidy; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
git ls-files 'internal/*.cpp' 'cmd/*.cpp' | grep -v -e '_test\.cpp$' -e '_bench\.cpp$' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option 2> >(grep -v 'warnings generated' >&2)
echo "clang-tidy: clean"
