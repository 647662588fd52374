#!/usr/bin/env bash
# Builds the Debian package in its own build directory, without the tests:
#   build-package/zel-request-signer_<version>_amd64.deb
# (the version is ZRS_VERSION made valid for Debian: 1.3.16_b2 -> 1.3.16~b2).
# The package ships the FIPS provider scripts/fips-provider.sh builds from
# Debian's OpenSSL source into .fips/ (used again when already built).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build-package"
ZRS_FORCE_LOCAL_FIPS=1 "$top/scripts/fips-provider.sh"
# Release, as the benchmarks measure it and as its function order was
# profiled (the package strips the program, so debug information would not
# ship anyway).
cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Release -DZRS_TESTS=OFF \
  -DZRS_FIPS_MODULE="$top/.fips/fips.so" >/dev/null
cmake --build "$out" -j"$(nproc)"
(cd "$out" && cpack -G DEB -B "$out" --config CPackConfig.cmake)
ls "$out"/zel-request-signer_*.deb
