#!/bin/sh
# Compares a built libvorn.so with the committed interface baseline.
#
#   abi/check.sh LIB          check LIB against abi/libvorn.abi
#   abi/check.sh --dump LIB   print LIB's interface in the baseline's form
#
# Only what the public header declares counts: the exported functions and
# the types they reach (vorn_backend, vorn_request, the opaque handle and
# response). Added functions are compatible; any other change fails: a
# removed function, a changed parameter or return type, a slot of a record
# moved, renamed, resized or retyped. LIB must carry debug info (-g).
#
# Exit status: 0 compatible, 1 incompatible, 2 usage or tool error, 77
# nothing to check (abidiff missing, or LIB built without debug info).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
headers=$here/../include
baseline=$here/libvorn.abi

# dump LIB OUT: LIB's interface into OUT, with hashed type ids and no
# absolute paths, so a refresh of the baseline diffs only what changed.
dump() {
  abidw --headers-dir "$headers" --drop-private-types --drop-undefined-syms \
        --no-show-locs --no-comp-dir-path --no-corpus-path --type-id-style hash \
        --out-file "$2.raw" "$1" || { rm -f "$2.raw"; echo "abi: abidw failed on $1" >&2; return 2; }
  sed "s|path='[^']*/src/|path='src/|" "$2.raw" >"$2"
  rm -f "$2.raw"
}

tmp=$(mktemp)
trap 'rm -f "$tmp" "$tmp.raw"' EXIT
if [ "${1:-}" = "--dump" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 --dump LIB" >&2; exit 2; }
  dump "$2" "$tmp" || exit 2
  cat "$tmp"
  exit 0
fi
[ $# -eq 1 ] || { echo "usage: $0 LIB | --dump LIB" >&2; exit 2; }
lib=$1
command -v abidiff >/dev/null || { echo "abi skipped: abidiff not found (abigail-tools)"; exit 77; }
[ -f "$lib" ] || { echo "abi: no library at $lib"; exit 2; }
if ! readelf -S "$lib" | grep -q '\.debug_info'; then
  echo "abi skipped: $lib has no debug info; build with -g (RelWithDebInfo or Debug)"
  exit 77
fi

# Compare two dumps made the same way, so both sides see the same filtering.
dump "$lib" "$tmp" || exit 2
status=0
report=$(abidiff --no-added-syms --harmless "$baseline" "$tmp") || status=$?
# abidiff's status is a bit mask: 1 error, 2 usage, 4 change, 8 incompatible.
if [ $status -eq 0 ]; then
  n=$(grep -c "<elf-symbol name='vorn_" "$baseline")
  added=$(( $(grep -c "<elf-symbol name='vorn_" "$tmp") - n ))
  echo "abi ok: $(basename "$lib") keeps the baseline interface ($n functions and both records unchanged, $added added)"
  exit 0
fi
if [ $((status & 3)) -ne 0 ]; then
  echo "abi: abidiff failed (status $status)"
  printf '%s\n' "$report"
  exit 2
fi
printf '%s\n' "$report"
echo "abi FAILED: $(basename "$lib") changes the interface of the baseline (see above; abi/README.md)"
exit 1
