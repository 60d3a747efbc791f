#!/bin/sh
# Checks libvorn_curl: it exports exactly the functions of its version
# script, each at OSKAVEN_VORN_CURL_1.0, and needs only libcurl and libc.
set -eu
lib=$1 map=$2
fail=0
want=$(sed -n 's/^ *\(vorn_[a-z0-9_]*\);$/\1@@OSKAVEN_VORN_CURL_1.0/p' "$map" | sort)
have=$(readelf --dyn-syms -W "$lib" | awk '$5=="GLOBAL" || $5=="WEAK" { if ($7 != "UND") print $8 }' \
       | grep -v '^OSKAVEN_VORN_CURL_1\.0$' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map:"
  echo "want:"; printf '%s\n' "$want"
  echo "have:"; printf '%s\n' "$have"
  fail=1
fi
n=$(printf '%s\n' "$want" | grep -c .)
[ "$n" -eq 3 ] || { echo "expected 3 public functions, the map names $n"; fail=1; }
needed=$(readelf -d "$lib" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
for lib_needed in $needed; do
  case "$lib_needed" in
    libc.so.6|libcurl.so.4) ;;
    *) echo "unexpected run-time dependency: $lib_needed"; fail=1 ;;
  esac
done
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libvorn_curl.so.1" ] || { echo "unexpected SONAME: $soname"; fail=1; }
[ $fail -eq 0 ] && echo "exports and dependencies ok ($n functions; needs: $(echo $needed))"
exit $fail
