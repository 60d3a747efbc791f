#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite in the
# normal build, then the hardening runs (sanitizers, valgrind, fuzzing) and
# the threads test under ThreadSanitizer. Exits non-zero when any fails.
#
#   scripts/test.sh           everything, as CI runs it
#   scripts/test.sh --quick   the build and the suite only, for work in progress
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,7s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown argument '$arg'" >&2; echo "Try 'scripts/test.sh --help'." >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh

# The house layout (.clang-format) holds for every C and C++ file.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "== layout"
  git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run --Werror
fi
jobs=$(nproc 2>/dev/null || echo 2)

# Every warning is an error here, as in CI.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON >/dev/null
cmake --build build -j"$jobs"

# The hardening steps build trees of their own (build-asan, build-tsan, ...).
if [ $quick -eq 0 ]; then
  for step in scripts/hardening.sh scripts/tsan.sh; do
    if [ -f "$step" ]; then
      echo "== $step"
      bash "$step"
    fi
  done
fi

echo "== the test suite"
ctest --test-dir build --output-on-failure -j"$jobs"
