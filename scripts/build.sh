#!/usr/bin/env bash
# Builds one configuration, all of it or the targets named:
#   scripts/build.sh [release|asan] [TARGET...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
case "$kind" in
  release) dir="$top/build"; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  # -O0 is the cheapest level to compile with both sanitizers: with GCC 12 the
  # largest source takes about 1.4 times as long at -Og and 2.5 times at -O1.
  asan) dir="$top/build-asan"; extra=(-DZRS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [release|asan] [TARGET...]" >&2; exit 2 ;;
esac
# A compiler cache, when one is installed, makes rebuilding unchanged sources
# cheap (CCACHE_DISABLE=1 turns it off); nothing needs one.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$dir" -DZRS_WERROR=ON "${extra[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
