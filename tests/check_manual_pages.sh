#!/usr/bin/env bash
# The built manual pages render with man(1) without a warning, show the
# version, and keep up with what they document: vorn(1) names every option
# and command of `vorn --help`, vorn(3) and vorn_stack(3) every function
# their libraries export.
#   check_manual_pages.sh SOURCE_DIR VERSION TOOL PAGE...   (TOOL may be "")
set -euo pipefail
src=$1 version=$2 tool=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
complain() { echo "$*"; fail=1; }

for page in "$@"; do
  name=$(basename "$page")
  MANWIDTH=80 man --warnings -l "$page" >"$tmp/text" 2>"$tmp/warnings" \
    || complain "$name: man -l failed"
  [ ! -s "$tmp/warnings" ] || complain "$name: warnings while rendering: $(cat "$tmp/warnings")"
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -q "^$section\$" "$tmp/text" || complain "$name: no $section section"
  done
  grep -q "vorn $version" "$tmp/text" || complain "$name: does not show version $version"

  # What the page must name, looked up in its source (the rendered text may
  # hyphenate a long name).
  case "$name" in
    vorn.1)
      [ -n "$tool" ] || continue
      names=$("$tool" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
      names+=$'\n'"cat"$'\n'"probe"$'\n'"replay"$'\n'"demo"$'\n'"--version"
      ;;
    vorn.3)
      names=$(sed -n 's/^[[:space:]]*\(vorn_[a-z_]*\);$/\1/p' "$src/vorn.map")
      [ -n "$names" ] || complain "no function names in vorn.map"
      ;;
    vorn_stack.3)
      names=$(sed -n 's/^[[:space:]]*\(vorn_[a-z_]*\);$/\1/p' "$src/vorn_stack.map")
      [ -n "$names" ] || complain "no function names in vorn_stack.map"
      ;;
    *) continue ;;
  esac
  for n in $names; do
    grep -q -- "\*$n\*" "$src/man/$name.scd" || complain "$name: does not mention $n"
  done
done
exit $fail
