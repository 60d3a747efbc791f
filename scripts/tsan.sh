#!/usr/bin/env bash
# Builds the threads test with ThreadSanitizer in its own tree (build-tsan)
# and runs it. Exits non-zero on a data race or on a failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-tsan -DVORN_TSAN=ON -DVORN_BUILD_TOOLS=OFF -DVORN_BUILD_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The libcurl transport's threads test is there when libcurl was found.
tests=(tests/threads_test)
[ -d build-tsan/tests/curl/CMakeFiles/curl_threads_test.dir ] && tests+=(tests/curl/curl_threads_test)
# So are the cache layer's threads tests, when the layer is built.
if [ -d build-tsan/tests/cache/CMakeFiles/cache_threads_test.dir ]; then
  tests+=(tests/cache/cache_threads_test tests/cache/cache_prefetch_test tests/cache/cache_link_test
          tests/cache/cache_pass_test tests/cache/cache_ranges_test)
fi
# So is the transport stack's (its lazy build under many threads).
[ -d build-tsan/tests/stack/CMakeFiles/stack_test.dir ] && tests+=(tests/stack/stack_test)
# So is the SQLite VFS's, when SQLite was found.
[ -d build-tsan/tests/sqlite/CMakeFiles/sqlite_threads_test.dir ] && tests+=(tests/sqlite/sqlite_threads_test)
# And its scans, whose prefetches run on a thread of the file's own.
[ -d build-tsan/tests/sqlite/CMakeFiles/sqlite_scan_test.dir ] && tests+=(tests/sqlite/sqlite_scan_test)
[ -d build-tsan/tests/sqlite/CMakeFiles/sqlite_prefetch_test.dir ] && tests+=(tests/sqlite/sqlite_prefetch_test)
# So is the GDAL plugin's (multi-range reads on worker threads), with GDAL.
[ -d build-tsan/tests/gdal/CMakeFiles/vsivorn_file_test.dir ] && tests+=(tests/gdal/vsivorn_file_test)
cmake --build build-tsan -j"$jobs" --target "${tests[@]##*/}"

# A report makes the run fail with its own exit code, even when every check passed.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

# The TSan runtime of older compilers cannot map its shadow memory under the
# address-space randomisation of newer kernels; it then dies before main.
# Run without randomisation in that case.
for t in "${tests[@]}"; do
    test_bin=build-tsan/$t
    run=("$test_bin")
    if ! "$test_bin" --gtest_list_tests >/dev/null 2>&1; then
        if setarch "$(uname -m)" -R true 2>/dev/null; then
            run=(setarch "$(uname -m)" -R "$test_bin")
        fi
    fi
    # GDAL's own lock order, inside libgdal, is left to GDAL.
    if [ "${t##*/}" = vsivorn_file_test ]; then
        TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/tests/gdal/tsan.supp" "${run[@]}" --gtest_brief=1
        continue
    fi
    "${run[@]}" --gtest_brief=1
done
