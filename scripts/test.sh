#!/usr/bin/env bash
# Sets everything up, then builds and runs every test in the normal and in the
# sanitizer (ASan+UBSan) build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# shellcheck source=env.sh
. "$top/scripts/env.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for kind in release asan; do
  echo "== $kind build"
  "$top/scripts/build.sh" "$kind"
  dir="$top/build"; [ "$kind" = asan ] && dir="$top/build-asan"
  echo "== $kind tests"
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
  if [ "$kind" = release ]; then
    echo "== lint"
    "$top/scripts/lint.sh" "$top/build"
  fi
done
"$top/scripts/fuzz.sh" "${ZRS_FUZZ_SECONDS:-10}"
