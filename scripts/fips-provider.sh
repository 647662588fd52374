#!/usr/bin/env bash
# Provides an OpenSSL 3 FIPS provider for development and tests.
#
# A production host already runs OpenSSL in FIPS mode and needs none of this.
# Debian ships no FIPS provider, so when the system's OpenSSL configuration has
# none we build fips.so from Debian's own OpenSSL source (same version as the
# installed library) into .fips/ at the top of the checkout, which is
# git-ignored. scripts/env.sh points OPENSSL_CONF/OPENSSL_MODULES at it.
#
# The Debian package ships the same .fips/fips.so (scripts/package.sh sets
# ZRS_FORCE_LOCAL_FIPS=1 so it is built even where the system has a provider).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/.fips"

if [ -z "${ZRS_FORCE_LOCAL_FIPS:-}" ] && openssl list -providers 2>/dev/null | grep -qi '^ *fips'; then
  echo "fips: the system's OpenSSL configuration already loads a FIPS provider"
  exit 0
fi
# A provider built before is used again when it loads and reports the version
# of the Debian source kept beside it, so what is used (and packaged) is always
# the build of that source.
kept_source() { ls "$out"/src/openssl_*.orig.tar.gz 2>/dev/null | head -n 1 | sed 's/.*openssl_\(.*\)\.orig\.tar\.gz$/\1/'; }
built_version() {
  OPENSSL_CONF="$out/openssl.cnf" OPENSSL_MODULES="$out" openssl list -providers 2>/dev/null |
    awk '/^ *fips$/ { f = 1; next } f && $1 == "version:" { print $2; exit }'
}
if [ -f "$out/fips.so" ] && [ -f "$out/openssl.cnf" ] && [ -n "$(kept_source)" ] &&
  [ "$(built_version)" = "$(kept_source)" ]; then
  echo "fips: using $out (built from Debian's openssl_$(kept_source).orig.tar.gz)"
  exit 0
fi

version=$(openssl version -v | awk '{print $2}')
mkdir -p "$out/src"
cd "$out/src"

if ! ls openssl_"${version}"*.orig.tar.gz >/dev/null 2>&1; then
  # Enable Debian's source packages next to the binary ones, unless some list
  # already does (a second entry makes apt warn "configured multiple times").
  src_list=/etc/apt/sources.list.d/zrs-deb-src.sources
  if ! grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list"
    else
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/zrs-deb-src.list
    fi
  fi
  apt-get update -qq
  # The upstream tarball is all we need; Debian's patch files may not arrive.
  apt-get source --download-only "openssl=$(dpkg-query -W -f='${Version}' libssl3)" >/dev/null 2>&1 ||
    apt-get source --download-only openssl >/dev/null 2>&1 || true
  ls openssl_*.orig.tar.gz >/dev/null 2>&1 || { echo "fips: could not fetch the OpenSSL source" >&2; exit 1; }
fi

tarball=$(ls openssl_*.orig.tar.gz | head -n 1)
rm -rf build && mkdir build
tar -xzf "$tarball" -C build --strip-components=1
cd build
./Configure enable-fips linux-x86_64 >/dev/null
make -s -j"$(nproc)" build_generated >/dev/null
make -s -j"$(nproc)" providers/fips.so >/dev/null
cp providers/fips.so "$out/fips.so"
cd "$out"
rm -rf src/build

openssl fipsinstall -module "$out/fips.so" -out "$out/fipsmodule.cnf" >/dev/null 2>&1
cat >"$out/openssl.cnf" <<CNF
config_diagnostics = 1
openssl_conf = openssl_init

.include $out/fipsmodule.cnf

[openssl_init]
providers = provider_sect
alg_section = algorithm_sect

[provider_sect]
fips = fips_sect
base = base_sect

[base_sect]
activate = 1

[algorithm_sect]
default_properties = fips=yes
CNF
# A configuration that loads only the default provider: tests use it to check
# that the program refuses to run without FIPS.
cat >"$out/nofips.cnf" <<CNF
openssl_conf = openssl_init

[openssl_init]
providers = provider_sect

[provider_sect]
default = default_sect

[default_sect]
activate = 1
CNF
OPENSSL_CONF="$out/openssl.cnf" OPENSSL_MODULES="$out" openssl list -providers
echo "fips: provider ready in $out"
