#!/usr/bin/env bash
# Hardening checks, each in its own build tree under the repository:
#   asan      the whole test suite built with AddressSanitizer and
#             UndefinedBehaviorSanitizer (build-asan), run by ctest;
#   valgrind  every unit-test executable of the normal tree build/ (built by
#             scripts/test.sh) under memcheck; tests that interpose the
#             allocator or exercise threads are left to their own runs;
#   fuzz      the libFuzzer targets built with clang (build-fuzz): ops_fuzz
#             and byteranges_fuzz, side by side, each for VORN_FUZZ_SECONDS
#             (default 60) from a copy of its seed corpus.
# Prints one summary line per step and exits non-zero when any step fails.
# Usage: scripts/hardening.sh [asan] [valgrind] [fuzz]   (default: all three)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${VORN_FUZZ_SECONDS:-60}
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan valgrind fuzz)

summary=()
failed=0

# Shows the end of a log after a failure, so CI output stays short.
show_tail() {
  echo "---- last lines of $1" >&2
  tail -n "${2:-40}" "$1" >&2
  echo "----" >&2
}

# Debug (-O0) keeps the sanitized build quick; the checks do not need -O2.
step_asan() {
  local dir=$root/build-asan log=$root/build-asan/hardening-build.log
  mkdir -p "$dir"
  if ! { cmake -S "$root" -B "$dir" -DVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug &&
         cmake --build "$dir" -j"$jobs"; } >"$log" 2>&1; then
    show_tail "$log"; detail="build failed (log: $log)"; return 1
  fi
  local tlog=$dir/hardening-ctest.log rc=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" >"$tlog" 2>&1 || rc=$?
  detail=$(grep -E '^[0-9]+% tests passed' "$tlog" | tail -n 1)
  [ -n "$detail" ] || detail="ctest did not finish"
  if [ $rc -ne 0 ]; then
    grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|\*\*\*Failed|\(Failed\)|\(Subprocess aborted\)|\(Timeout\)' "$tlog" | head -n 40 >&2
    show_tail "$tlog" 30
    return 1
  fi
}

step_valgrind() {
  if [ ! -d "$root/build/tests" ]; then
    detail="no build/tests: run scripts/test.sh first"; return 1
  fi
  command -v valgrind >/dev/null || { detail="valgrind not installed"; return 1; }
  local out=$root/build-valgrind
  rm -rf "$out"; mkdir -p "$out"
  # The allocator and thread tests have runs of their own; the allocation
  # tests skip themselves under memcheck, whose allocator stands in for theirs.
  local exes=() exe
  while IFS= read -r exe; do
    exes+=("$exe")
  done < <(find "$root/build/tests" -type f -executable -name '*_test' \
             ! -name '*alloc*' ! -name '*thread*' | sort)
  if [ ${#exes[@]} -eq 0 ]; then detail="no test executables under build/tests"; return 1; fi

  # One memcheck run per executable, $jobs at a time; each leaves its exit
  # code and log in $out. Run from the executable's directory, as ctest does.
  export out
  printf '%s\n' "${exes[@]}" | xargs -P "$jobs" -I{} bash -c '
    exe=$1; name=$(basename "$exe"); rc=0
    (cd "$(dirname "$exe")" &&
     valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
              --show-leak-kinds=definite --num-callers=30 \
              "$exe" --gtest_brief=1) >"$out/$name.log" 2>&1 || rc=$?
    echo $rc >"$out/$name.rc"' _ {}

  local bad=0 rc
  for exe in "${exes[@]}"; do
    name=$(basename "$exe")
    rc=$(cat "$out/$name.rc" 2>/dev/null || echo missing)
    [ "$rc" = 0 ] && continue
    bad=$((bad + 1))
    if [ "$rc" = 99 ]; then
      echo "valgrind: $name: memory errors (log: $out/$name.log)" >&2
      grep -E '^==[0-9]+== ' "$out/$name.log" | head -n 60 >&2
    else
      echo "valgrind: $name: exit $rc (log: $out/$name.log)" >&2
      grep -E '^==[0-9]+== |FAILED|Failure|\.cpp:[0-9]+' "$out/$name.log" | head -n 40 >&2
    fi
  done
  detail="$(( ${#exes[@]} - bad ))/${#exes[@]} executables clean"
  [ $bad -eq 0 ]
}

# Runs one fuzz target for fuzz_seconds from a copy of its seeds (the
# committed seeds stay untouched: libFuzzer writes new inputs into the copy);
# its exit status goes to $dir/NAME.rc, its log to $dir/hardening-NAME.log.
fuzz_one() {
  local dir=$1 name=$2 seeds=$3 max_len=$4 corpus rc=0
  corpus=$(mktemp -d "${TMPDIR:-/tmp}/vorn-fuzz.XXXXXX")
  cp "$seeds"/* "$corpus"/
  "$dir/tests/fuzz/$name" -max_total_time="$fuzz_seconds" -error_exitcode=77 \
      -timeout=25 -timeout_exitcode=78 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$name-" "$corpus" >"$dir/hardening-$name.log" 2>&1 || rc=$?
  rm -rf "$corpus"
  echo $rc >"$dir/$name.rc"
}

# Both targets run side by side, each for the whole VORN_FUZZ_SECONDS.
step_fuzz() {
  local dir=$root/build-fuzz log=$root/build-fuzz/hardening-build.log
  command -v clang++ >/dev/null || { detail="clang++ not installed"; return 1; }
  mkdir -p "$dir"
  if ! { CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF \
           -DVORN_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$dir" -j"$jobs" --target ops_fuzz byteranges_fuzz; } >"$log" 2>&1; then
    show_tail "$log"; detail="build failed (log: $log)"; return 1
  fi
  mkdir -p "$dir/artifacts"
  rm -f "$dir"/*.rc
  fuzz_one "$dir" ops_fuzz "$root/tests/fuzz/corpus" 1024 &
  fuzz_one "$dir" byteranges_fuzz "$root/tests/fuzz/byteranges_corpus" 8192 &
  wait
  local name rc runs bad=0 parts=()
  for name in ops_fuzz byteranges_fuzz; do
    local flog=$dir/hardening-$name.log
    rc=$(cat "$dir/$name.rc" 2>/dev/null || echo 1)
    runs=$(grep -E '^stat::number_of_executed_units' "$flog" | awk '{print $2}')
    if [ "$rc" -ne 0 ]; then
      grep -E 'invariant broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|^SUMMARY|Test unit written to|ALARM' "$flog" | head -n 20 >&2
      parts+=("$name exit $rc; reproduce with: $dir/tests/fuzz/$name <artifact> (log: $flog)")
      bad=1
    else
      parts+=("$name ${runs:-?} inputs")
    fi
  done
  detail="$(printf '%s; ' "${parts[@]}")${fuzz_seconds}s each"
  [ $bad -eq 0 ] && detail="${detail}, no failure"
  [ $bad -eq 0 ]
}

for s in "${steps[@]}"; do
  case $s in
    asan|valgrind|fuzz) ;;
    *) echo "hardening: unknown step '$s' (asan, valgrind, fuzz)" >&2; exit 2 ;;
  esac
  echo "hardening: $s ..."
  detail=""
  t0=$(date +%s)
  if "step_$s"; then result=ok; else result=FAILED; failed=1; fi
  line=$(printf 'hardening: %-8s %-6s %4ds  %s' "$s" "$result" $(( $(date +%s) - t0 )) "$detail")
  echo "$line"
  summary+=("$line")
done

echo "== hardening summary"
printf '%s\n' "${summary[@]}"
exit $failed
