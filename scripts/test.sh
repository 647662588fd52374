#!/usr/bin/env bash
# Sets everything up, builds and runs every test in the normal and in the
# sanitizer (ASan+UBSan) build, lints, and runs each fuzz target briefly.
#
# On a 2-core machine the compiles take the time, while the test runs mostly
# wait on sockets, timers and child processes. So the CPU-bound stages (the
# FIPS provider, the builds, clang-tidy) are started as early as what they need
# allows, and those not yet needed run at low priority (nice): they take only
# the CPU the rest leaves idle, and the tests keep their timing. Every stage
# still runs in full. A background stage's output goes to
# build-logs/<stage>.log and is shown when it fails; each stage's wall time is
# printed at the end.
set -euo pipefail
set -m  # each background stage is a process group of its own, to stop as one
top=$(cd "$(dirname "$0")/.." && pwd)
logs="$top/build-logs"
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.end

times=()  # "stage seconds", in the order the stages ended
declare -A started pids
began=$(date +%s)

# A background stage notes its own end, which may come before it is joined.
ended() {
  local end
  end=$(cat "$logs/$1.end" 2>/dev/null || date +%s)
  times+=("$1 $((end - started[$1]))")
}
report() {
  echo "== wall time per stage (seconds; background stages overlap the others)"
  printf '  %-14s %5s\n' $(printf '%s\n' "${times[@]}")
  printf '  %-14s %5s\n' total $(($(date +%s) - began))
}
# Stops the background stages still running (each by its process group).
stop_background() {
  local name
  for name in "${!pids[@]}"; do kill -- -"${pids[$name]}" 2>/dev/null || true; done
}
trap stop_background EXIT

# A stage in the foreground, its output shown as it comes.
stage() {
  local name=$1
  shift
  echo "== $name"
  started[$name]=$(date +%s)
  "$@"
  ended "$name"
}
# A CPU-bound stage in the background, at low priority unless niceness says
# otherwise; collect it with join.
background() {
  local name=$1
  shift
  echo "== $name (in the background, log in build-logs/$name.log)"
  started[$name]=$(date +%s)
  (
    rc=0
    nice -n "${niceness:-15}" "$@" >"$logs/$name.log" 2>&1 || rc=$?
    date +%s >"$logs/$name.end"
    exit "$rc"
  ) &
  pids[$name]=$!
}
join() {
  local name=$1
  if ! wait "${pids[$name]}"; then
    unset "pids[$name]"
    echo "test: $name failed; the end of build-logs/$name.log:" >&2
    tail -n 80 "$logs/$name.log" >&2
    exit 1
  fi
  unset "pids[$name]"
  ended "$name"
}
tests() {
  # The long integration tests carry a COST (tests/CMakeLists.txt), so they
  # start first and do not end the run alone.
  (cd "$1" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
}

stage setup "$top/scripts/setup.sh" --packages
# The FIPS provider (minutes of C compiles on a fresh machine) is needed only
# by the test runs: it builds beside the release build at the same priority,
# so both are ready about together.
niceness=0 background fips "$top/scripts/fips-provider.sh"
# The other builds only take what those two leave idle until the tests start;
# the sanitizer build goes before the fuzz build and clang-tidy (its tests
# come next; they can finish beside those tests). clang-tidy reads the release
# build's compile commands.
niceness=10 background asan-build "$top/scripts/build.sh" asan
niceness=19 background fuzz-build "$top/scripts/fuzz.sh" --build-only
stage release-build "$top/scripts/build.sh" release
niceness=19 background lint "$top/scripts/lint.sh" "$top/build"
join fips
# shellcheck source=env.sh
. "$top/scripts/env.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
stage release-tests tests "$top/build"
join asan-build
stage asan-tests tests "$top/build-asan"
join lint
join fuzz-build
# The fuzz targets run alone, one per core, so each gets a whole core.
stage fuzz "$top/scripts/fuzz.sh" "${ZRS_FUZZ_SECONDS:-10}"
report
