#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (clang, ASan+UBSan) and runs each
# one for a while: scripts/fuzz.sh [seconds-per-target] [target...]
# scripts/fuzz.sh --build-only only builds them. The targets run side by side,
# one per core (ZRS_FUZZ_JOBS, default all cores): each is single-threaded, so
# every target still gets a whole core for its time.
# The seed inputs in fuzz/corpus/<target>/ are read but never written; what a
# run discovers is kept in build-fuzz/corpus/<target>/ for the next run. A
# crash, a failed check, a leak or a timeout fails the script and leaves the
# input in build-fuzz/artifacts/<target>/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
seconds=${1:-10}
shift $(($# > 0 ? 1 : 0))
dir="$top/build-fuzz"

cxx=${ZRS_FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

launcher=()  # a compiler cache when one is installed (see scripts/build.sh)
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Line tables are all a report's stack trace needs, and compile a little
# faster than full debug information.
cmake -S "$top" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DZRS_FUZZ=ON -DZRS_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target zrs_fuzz
((build_only)) && exit 0

if (($#)); then
  targets=("$@")
else
  mapfile -t targets <"$dir/fuzz/targets.txt"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One target: its verdict and, on failure, the end of its log. Runs in the
# background, so it says only what it found; the caller collects the status.
run_target() {
  local t=$1 bin="$dir/fuzz/fuzz_$1" work="$dir/corpus/$1" artifacts="$dir/artifacts/$1" log="$dir/fuzz_$1.log"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target named $t" >&2
    return 1
  fi
  mkdir -p "$work" "$artifacts"
  local seeds=()
  [ -d "$top/fuzz/corpus/$t" ] && seeds=("$top/fuzz/corpus/$t")
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$log" 2>&1; then
    echo "== fuzz $t (${seconds}s): $(grep -E '^(#[0-9]+.*(DONE|INITED))' "$log" | tail -1 || true)"
  else
    { echo "fuzz: $t failed; log in $log, inputs in $artifacts/"; tail -n 60 "$log"; } >&2
    return 1
  fi
}

jobs=${ZRS_FUZZ_JOBS:-$(nproc)}
declare -A running=()  # pid -> target
failed=()
collect() {
  local pid
  if ! wait -n -p pid "${!running[@]}"; then failed+=("${running[$pid]}"); fi
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  while ((${#running[@]} >= jobs)); do collect; done
  run_target "$t" &
  running[$!]=$t
done
while ((${#running[@]})); do collect; done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
