#!/bin/sh
# Checks a built shared library: it exports exactly the functions of its
# version script, each at VERSION, has the expected SONAME, and needs nothing
# at run time but the libraries named.
# Usage: check_library.sh LIB MAP VERSION COUNT SONAME ALLOWED_NEEDED...
set -eu
lib=$1 map=$2 version=$3 count=$4 soname_want=$5
shift 5
fail=0
want=$(sed -n "s/^ *\([a-z][a-z0-9_]*\);\$/\1@@$version/p" "$map" | sort)
have=$(readelf --dyn-syms -W "$lib" | awk '$5=="GLOBAL" || $5=="WEAK" { if ($7 != "UND") print $8 }' \
       | grep -v -x -F "$version" | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map:"
  echo "want:"; printf '%s\n' "$want"
  echo "have:"; printf '%s\n' "$have"
  fail=1
fi
n=$(printf '%s\n' "$want" | grep -c .)
[ "$n" -eq "$count" ] || { echo "expected $count public functions, the map names $n"; fail=1; }
needed=$(readelf -d "$lib" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
for lib_needed in $needed; do
  ok=0
  for allowed in "$@"; do [ "$lib_needed" = "$allowed" ] && ok=1; done
  [ $ok -eq 1 ] || { echo "unexpected run-time dependency: $lib_needed"; fail=1; }
done
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "$soname_want" ] || { echo "unexpected SONAME: $soname"; fail=1; }
[ $fail -eq 0 ] && echo "exports and dependencies ok ($n functions at $version; needs: $(echo $needed))"
exit $fail
