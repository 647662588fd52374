#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (clang, ASan+UBSan) and runs each
# one for a while: scripts/fuzz.sh [seconds-per-target] [target...]
# The seed inputs in fuzz/corpus/<target>/ are read but never written; what a
# run discovers is kept in build-fuzz/corpus/<target>/ for the next run. A
# crash, a failed check, a leak or a timeout fails the script and leaves the
# input in build-fuzz/artifacts/<target>/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift $(($# > 0 ? 1 : 0))
dir="$top/build-fuzz"

cxx=${ZRS_FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

cmake -S "$top" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZRS_FUZZ=ON -DZRS_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target zrs_fuzz

if (($#)); then
  targets=("$@")
else
  mapfile -t targets <"$dir/fuzz/targets.txt"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  bin="$dir/fuzz/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target named $t" >&2
    failed+=("$t")
    continue
  fi
  work="$dir/corpus/$t" artifacts="$dir/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "$top/fuzz/corpus/$t" ] && seeds=("$top/fuzz/corpus/$t")
  log="$dir/fuzz_$t.log"
  echo "== fuzz $t (${seconds}s)"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$log" 2>&1; then
    grep -E '^(#[0-9]+.*(DONE|INITED))' "$log" | tail -1 || true
  else
    echo "fuzz: $t failed; log in $log, inputs in $artifacts/" >&2
    tail -n 60 "$log" >&2
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
