#!/usr/bin/env bash
# The GDAL plugin from an installed tree, as the README shows it: installed
# into a temporary prefix (then moved, so nothing points back at the build),
# loaded by gdalinfo from PREFIX/lib/gdalplugins, it reads a generated
# GeoTIFF through /vsivorn/mem: and gives what the local file gives.
set -euo pipefail
build=$1 gdal_bin=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
mv "$tmp/prefix" "$tmp/moved"
plugins="$tmp/moved/lib/gdalplugins"
[ -f "$plugins/gdal_vorn.so" ] || { echo "gdal_vorn.so not installed in lib/gdalplugins"; exit 1; }
printf 'ncols 4\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 3 4\n5 6 7 8\n' >"$tmp/g.asc"
"$gdal_bin/gdal_translate" -q -of GTiff "$tmp/g.asc" "$tmp/g.tif"
local_out=$("$gdal_bin/gdallocationinfo" -valonly "$tmp/g.tif" 2 1)
out=$(env -u LD_LIBRARY_PATH GDAL_DRIVER_PATH="$plugins" VSIVORN_FAKE_FILE="$tmp/g.tif" \
  "$gdal_bin/gdallocationinfo" -valonly /vsivorn/mem:g.tif 2 1)
[ "$out" = "$local_out" ] && [ "$out" = 7 ] || { echo "installed plugin read '$out', the local file '$local_out'"; exit 1; }
echo "ok: the installed plugin read $out"
