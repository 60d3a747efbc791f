#!/usr/bin/env bash
# Installs what vorn needs to build and test, from Debian's packages.
# Idempotent: when everything is already present it only checks and returns.
set -euo pipefail

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
      echo "setup: missing packages and not root; install them or run as root" >&2; exit 1
    fi
  else SUDO=; fi
}

# Packages from the machine's own release.
base_pkgs=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
           clang libclang-rt-14-dev valgrind libcurl4-openssl-dev nginx-light python3 zip
           openssl abigail-tools curl libsqlite3-dev sqlite3 libarchive-dev scdoc man-db
           groff-base vde2 iproute2 iputils-ping clang-format
           libgdal-dev gdal-bin python3-fsspec python3-pandas python3-dask
           python3-distributed python3-zarr python3-setuptools python3-venv
           python3-botocore python3-aiohttp)
# yyjson 0.12 is only in unstable, pinned low so nothing else comes from there.
yy_pkgs=(libyyjson-dev libyyjson0)

missing=()
for p in "${base_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
yy_ok=0
if dpkg-query -W -f='${Version}' libyyjson-dev 2>/dev/null | grep -q '^0\.12\.'; then yy_ok=1; fi

if [ ${#missing[@]} -eq 0 ] && [ $yy_ok -eq 1 ]; then
  exit 0
fi
need_root

if [ $yy_ok -eq 0 ]; then
  # Take the mirror URI from the existing apt sources (deb822 or one-line form).
  uri=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    u=$(awk 'tolower($1)=="uris:" {print $2; exit}' "$f")
    case "$u" in *debian-security*|"") ;; *) if grep -qi '^Suites:.*\b\(bookworm\|bullseye\|trixie\|stable\)\b' "$f"; then uri=$u; break; fi ;; esac
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^(https?|file):/) {print $i; exit}}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "setup: cannot find the Debian mirror in the apt sources" >&2; exit 1; }
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  src=/etc/apt/sources.list.d/vorn-unstable.sources
  want="Types: deb
URIs: $uri
Suites: unstable
Components: main
Signed-By: $keyring"
  if [ ! -f "$src" ] || [ "$(cat "$src")" != "$want" ]; then
    printf '%s\n' "$want" | $SUDO tee "$src" >/dev/null
  fi
  printf 'Package: *\nPin: release a=unstable\nPin-Priority: 50\n' | $SUDO tee /etc/apt/preferences.d/vorn-unstable >/dev/null
fi

$SUDO apt-get update -q
pkgs=("${missing[@]}")
[ $yy_ok -eq 1 ] || pkgs+=(libyyjson-dev/unstable libyyjson0/unstable)
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${pkgs[@]}"
