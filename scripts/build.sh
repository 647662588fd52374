#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [release|asan]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) dir="$top/build"; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir="$top/build-asan"; extra=(-DZRS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -DZRS_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
