#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh demo
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESH_TESTS=OFF -DMESH_BENCH=OFF -DMESH_TOOLS=OFF >/dev/null
cmake --build build/release --target client_linux
exec build/release/cmd/client_linux/client_linux "$@"
