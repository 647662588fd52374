#!/usr/bin/env bash
# Builds the release configuration and the Debian package from it:
#   build/zel-request-signer_<version>_amd64.deb
# (the version is ZRS_VERSION made valid for Debian: 1.3.16_b2 -> 1.3.16~b2).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j"$(nproc)"
(cd "$top/build" && cpack -G DEB -B "$top/build" --config CPackConfig.cmake)
ls "$top"/build/zel-request-signer_*.deb
