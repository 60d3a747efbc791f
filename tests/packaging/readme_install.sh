#!/usr/bin/env bash
# The README's path works as written: its install commands, run on a clean
# build folder, install every library its lists name and no other; its first
# C sample builds and runs with its compile and run lines; and so does the
# http_read example, when the transport stack is built.
#   readme_install.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
readme=$src/README.md
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
complain() { echo "README: $*"; fail=1; }

# The first indented block after the line matching $1 (a heading or a
# paragraph's start), without its indentation.
block_after() {
  awk -v start="$1" '
    index($0, start) == 1 { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; inblock = 1; next }
    found && inblock { exit }' "$readme"
}
# The paragraph starting with $1, as one line.
paragraph() {
  awk -v start="$1" '
    index($0, start) == 1 { found = 1 }
    found && /^$/ { exit }
    found { printf "%s ", $0 }' "$readme"
}
# Runs README commands with build/ and PREFIX replaced by scratch paths.
run_commands() {
  sed -e "s#-B build#-B $tmp/build#; s#cmake --build build#cmake --build $tmp/build#" \
      -e "s#--install build#--install $tmp/build#; s#PREFIX#$tmp/prefix#g" |
    (cd "$src" && bash -euo pipefail)
}

# A clean build folder; tests and benchmarks off keeps it short (the
# commands as written configure it again and keep those settings).
cmake -S "$src" -B "$tmp/build" -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF >/dev/null
install_cmds=$(block_after "## Installing")
grep -q -- '--install build --prefix PREFIX' <<<"$install_cmds" ||
  complain "no install command under Installing"
run_commands <<<"$install_cmds" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; complain "the install commands failed"; exit 1; }
prefix=$tmp/prefix
libdir=$(dirname "$(find "$prefix" -name libvorn.so | head -n 1)")

# The lists name exactly what was installed.
lists=$(paragraph "That installs the libraries")
named_libs=$(grep -o 'libvorn[a-z_]*\.so' <<<"$lists" | sort -u)
installed_libs=$(cd "$libdir" && ls libvorn*.so | sort -u)
[ "$named_libs" = "$installed_libs" ] ||
  complain "libraries named: $(echo $named_libs); installed: $(echo $installed_libs)"
for lib in $installed_libs; do
  name=${lib%.so}; name=${name#lib}
  [ -f "$libdir/pkgconfig/$name.pc" ] || complain "no $name.pc installed"
  grep -q "\`$name\`" <<<"$lists" || complain "pkg-config file $name not named"
  grep -q "vorn::$name\`" <<<"$lists" || complain "CMake target vorn::$name not named"
  grep -rqs "vorn::$name" "$libdir/cmake/vorn/" || complain "vorn::$name not in the CMake package"
done
for plugin in $(cd "$libdir" && ls gdalplugins/*.so 2>/dev/null); do
  grep -q "\`$(basename "$plugin")\`" <<<"$lists" || complain "plugin $plugin not named"
done
named_headers=$(grep -o '`vorn[a-z_]*\.hp\{0,2\}`' <<<"$lists" | tr -d '`' | sort -u)
installed_headers=$(cd "$prefix/include" && ls vorn*.h* | sort -u)
[ "$named_headers" = "$installed_headers" ] ||
  complain "headers named: $(echo $named_headers); installed: $(echo $installed_headers)"

# The first C sample, with its compile and run lines.
awk '/^## A first read/ { f = 1 } f && /^```c$/ { c = 1; next } c && /^```$/ { exit } c' \
  "$readme" >"$tmp/first.c"
[ -s "$tmp/first.c" ] || complain "no C sample under A first read"
first_cmds=$(block_after 'Saved as `first.c`')
out=$(cd "$tmp" && run_commands <<<"$(sed "s#first\.c#$tmp/first.c#; s#-o first#-o $tmp/first#; s#^\./first#env -u LD_LIBRARY_PATH $tmp/first#" <<<"$first_cmds")") ||
  complain "the first sample's lines failed"
grep -q '^remote$' <<<"$out" || complain "the first sample printed: $out"

# The http:// sample through the stack, run on a mem: URL (no network).
if [ -f "$libdir/pkgconfig/vorn_stack.pc" ]; then
  http_cmds=$(awk '/^    cc -o http_read/ { f = 1 } f && /^    / { sub(/^    /, ""); print; next } f { exit }' "$readme")
  [ -n "$http_cmds" ] || complain "no compile line for http_read"
  cmds=$(sed -e "s#examples/http_read\.c#$src/examples/http_read.c#; s#-o http_read#-o $tmp/http_read#" \
             -e "s#^\./http_read http://[^ ]*#env -u LD_LIBRARY_PATH $tmp/http_read mem:x#" \
             <<<"$http_cmds")
  out=$(PKG_CONFIG_PATH="$libdir/pkgconfig" run_commands <<<"$cmds" 2>/dev/null | wc -c) ||
    complain "the http_read lines failed"
  [ "$out" -eq 64 ] || complain "http_read wrote $out bytes of 64"
fi
exit $fail
