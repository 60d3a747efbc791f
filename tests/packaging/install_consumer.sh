#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a tiny
# consumer against it twice: through the CMake package and through pkg-config.
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(dirname "$(find "$tmp/prefix" -name 'libvorn.so' | head -n 1)")
for f in libvorn.so libvorn.so.1; do
  [ -e "$libdir/$f" ] || { echo "missing $f in the installed tree"; exit 1; }
done
[ -f "$tmp/prefix/include/vorn.h" ] || { echo "vorn.h not installed"; exit 1; }

# CMake package
cmake -S "$src/consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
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
echo "installed tree usable by CMake and pkg-config"
