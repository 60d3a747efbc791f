#!/usr/bin/env bash
# Installs what is missing, builds everything (so that `cmake --install build`
# works next), and runs `vorn demo` on the simulated transport (no network
# needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)"
exec build/tools/vorn demo
