#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a tiny
# consumer against it twice: through the CMake package and through pkg-config;
# with a Python interpreter as third argument, imports the installed Python
# package and reads through it. Also runs the installed tool and example, and
# checks every version agrees.
set -euo pipefail
build=$1 src=$2 python=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(dirname "$(find "$tmp/prefix" -name 'libvorn.so' | head -n 1)")
for f in libvorn.so libvorn.so.1; do
  [ -e "$libdir/$f" ] || { echo "missing $f in the installed tree"; exit 1; }
done
[ -f "$tmp/prefix/include/vorn.h" ] || { echo "vorn.h not installed"; exit 1; }
version=$(sed -n 's/^#define VORN_VERSION_STRING "\(.*\)"$/\1/p' "$tmp/prefix/include/vorn.h")
[ -n "$version" ] || { echo "no VORN_VERSION_STRING in the installed vorn.h"; exit 1; }

# The installed programs find the installed libraries through their run
# path, from wherever the prefix is: no LD_LIBRARY_PATH.
run() { env -u LD_LIBRARY_PATH "$@"; }
if [ -e "$tmp/prefix/bin/vorn" ]; then
  out=$(run "$tmp/prefix/bin/vorn" --version)
  [ "${out%%$'\n'*}" = "vorn $version" ] || { echo "vorn --version said: $out"; exit 1; }
  out=$(run "$tmp/prefix/bin/vorn" --help)
  grep -q '^usage: vorn' <<<"$out" || { echo "vorn --help said: $out"; exit 1; }
  # Moved elsewhere, the tree still runs.
  mv "$tmp/prefix" "$tmp/moved"
  n=$(run "$tmp/moved/bin/vorn" cat --fake-size 100 mem:x | wc -c)
  [ "$n" -eq 100 ] || { echo "the moved vorn wrote $n bytes of 100"; exit 1; }
  mv "$tmp/moved" "$tmp/prefix"
fi
# The manual pages, where man(1) finds them in the prefix.
mandir="$tmp/prefix/share/man"
if [ -d "$mandir" ]; then
  text=$(MANWIDTH=80 man -M "$mandir" 3 vorn)
  grep -q '^THE TRANSPORT CONTRACT$' <<<"$text" || { echo "man 3 vorn: not the installed page"; exit 1; }
  if [ -e "$tmp/prefix/bin/vorn" ]; then
    text=$(MANWIDTH=80 man -M "$mandir" 1 vorn)
    grep -q '^EXIT STATUS$' <<<"$text" || { echo "man 1 vorn: not the installed page"; exit 1; }
  fi
fi
zip_list=$(find "$tmp/prefix" -type f -name zip_list | head -n 1)
[ -n "$zip_list" ] || { echo "the zip_list example is not installed"; exit 1; }
(cd "$tmp" && printf 'installed example\n' > member.txt && zip -q -0 archive.zip member.txt)
listing=$(run "$zip_list" --fake-file "$tmp/archive.zip" mem:archive.zip 2>/dev/null)
[ "$listing" = "member.txt" ] || { echo "installed zip_list listed: $listing"; exit 1; }
installed_archive_cat=$(find "$tmp/prefix" -type f -name archive_cat | head -n 1)
if [ -n "$installed_archive_cat" ]; then
  listing=$(run "$installed_archive_cat" --fake-file "$tmp/archive.zip" mem:archive.zip 2>/dev/null)
  [ "$listing" = "member.txt" ] || { echo "installed archive_cat listed: $listing"; exit 1; }
fi

# CMake package
cmake -S "$src/consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
      -DVORN_EXPECTED_VERSION="$version" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cmake-build/consumer_c"
LD_LIBRARY_PATH="$libdir" "$tmp/cmake-build/consumer_cpp"
if [ -f "$tmp/prefix/include/vorn_curl.h" ]; then
  LD_LIBRARY_PATH="$libdir" "$tmp/cmake-build/consumer_curl"
fi
if [ -f "$tmp/prefix/include/vorn_cache.h" ]; then
  LD_LIBRARY_PATH="$libdir" "$tmp/cmake-build/consumer_cache"
fi

# pkg-config
pc=$(dirname "$(find "$tmp/prefix" -name vorn.pc | head -n 1)")
for f in "$pc"/vorn*.pc; do   # every library's file states vorn.h's version
  m=$(basename "$f" .pc)
  v=$(PKG_CONFIG_PATH="$pc" pkg-config --modversion "$m")
  [ "$v" = "$version" ] || { echo "$m.pc says version $v, vorn.h $version"; exit 1; }
done
flags=$(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs vorn)
cc -o "$tmp/consumer_pc" "$src/consumer/consumer.c" $flags
LD_LIBRARY_PATH="$libdir" "$tmp/consumer_pc"
if [ -f "$tmp/prefix/include/vorn_curl.h" ]; then
  flags=$(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs vorn_curl)
  cc -o "$tmp/consumer_curl_pc" "$src/consumer/consumer_curl.c" $flags
  LD_LIBRARY_PATH="$libdir" "$tmp/consumer_curl_pc"
fi
if [ -f "$tmp/prefix/include/vorn_cache.h" ]; then
  flags=$(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs vorn_cache)
  cc -o "$tmp/consumer_cache_pc" "$src/consumer/consumer_cache.c" $flags
  LD_LIBRARY_PATH="$libdir" "$tmp/consumer_cache_pc"
fi

# The SQLite extension: the sqlite3 shell loads it by name from the library
# directory and by full path, and a C program registers it, built by CMake
# and by pkg-config.
if [ -f "$tmp/prefix/include/vorn_sqlite.h" ]; then
  sqlite3 "$tmp/t.db" "CREATE TABLE t(a); INSERT INTO t VALUES (42);"
  open=".open file:mem:t.db?vfs=vorn&immutable=1&fake_file=$tmp/t.db"
  out=$(LD_LIBRARY_PATH="$libdir" sqlite3 :memory: -cmd '.load libvorn_sqlite' -cmd "$open" 'SELECT a FROM t')
  [ "$out" = 42 ] || { echo "sqlite3 with .load libvorn_sqlite gave '$out'"; exit 1; }
  out=$(sqlite3 :memory: -cmd ".load $libdir/libvorn_sqlite" -cmd "$open" 'SELECT a FROM t')
  [ "$out" = 42 ] || { echo "sqlite3 with .load by full path gave '$out'"; exit 1; }
  [ "$(LD_LIBRARY_PATH="$libdir" "$tmp/cmake-build/consumer_sqlite" "$tmp/t.db")" = 42 ]
  flags=$(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs vorn_sqlite)
  cc -o "$tmp/consumer_sqlite_pc" "$src/consumer/consumer_sqlite.c" $flags
  [ "$(LD_LIBRARY_PATH="$libdir" "$tmp/consumer_sqlite_pc" "$tmp/t.db")" = 42 ]
fi

# The archive_cat example builds against the installed tree alone, as the
# README shows, and lists an archive.
if [ -f "$tmp/prefix/include/vorn_stack.h" ] &&
   pkg-config --exists libarchive && command -v zip >/dev/null; then
  flags=$(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs vorn vorn_stack libarchive)
  cc -o "$tmp/archive_cat" "$src/../../examples/archive_cat.c" $flags
  printf 'one' >"$tmp/one.txt"
  printf 'two' >"$tmp/two.txt"
  (cd "$tmp" && zip -q sample.zip one.txt two.txt)
  listing=$(LD_LIBRARY_PATH="$libdir" "$tmp/archive_cat" --fake-file "$tmp/sample.zip" \
              mem:sample.zip 2>/dev/null)
  [ "$listing" = "$(printf 'one.txt\ntwo.txt')" ] || { echo "archive_cat listed: $listing"; exit 1; }
fi

# Python: the package finds the installed libraries beside itself, with no
# variable of the environment pointing anywhere.
if [ -n "$python" ]; then
  init=$(find "$tmp/prefix" -path '*/site-packages/vorn/__init__.py' | head -n 1)
  [ -n "$init" ] || { echo "the Python package is not installed"; exit 1; }
  site=$(dirname "$(dirname "$init")")
  (cd "$tmp" && env -u VORN_LIBRARY_DIR -u LD_LIBRARY_PATH PYTHONPATH="$site" \
     PYTHONDONTWRITEBYTECODE=1 "$python" - "$libdir" <<'EOF'
import os, sys, vorn
libdir = os.path.realpath(sys.argv[1])
with vorn.open("mem:hello", data=b"hello, installed tree") as f:
    f.seek(7)
    assert f.read() == b"installed tree"
    assert f.report()["bytes_delivered"] == 14
loaded = [os.path.realpath(vorn._native.core._name)]
loaded.append(os.path.realpath(vorn._native.stack._name))
for path in loaded:
    assert os.path.dirname(path) == libdir, path
# fsspec finds the protocols through the installed entry points.
try:
    import fsspec
except ImportError:
    fsspec = None
if fsspec is not None:
    assert fsspec.get_filesystem_class("vorn+https").__module__ == "vorn.fsspec"
EOF
  )
fi
echo "installed tree usable by CMake, pkg-config, SQLite, archive_cat and Python"
