#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite in the
# normal build, then the hardening runs (sanitizers, valgrind, fuzzing) and
# the threads test under ThreadSanitizer. Exits non-zero when any fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

# The hardening steps build trees of their own (build-asan, build-tsan, ...).
for step in scripts/hardening.sh scripts/tsan.sh; do
  if [ -f "$step" ]; then
    echo "== $step"
    bash "$step"
  fi
done

echo "== the test suite"
ctest --test-dir build --output-on-failure -j"$jobs"
