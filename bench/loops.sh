#!/usr/bin/env bash
# What each event loop costs in resident memory, for sizing on machines with
# more CPUs than this one. The program runs one loop per CPU of its affinity
# mask; here a preloaded shim makes the mask report LOOPS' counts in turn
# (default "1 2 8 16 32"), whatever the machine has. Each program gets two
# connections per loop (at least 16) posting BODY-byte bodies (default 1024)
# through it to an nginx sink for 3 s, then idles 2 s; prints its VmRSS after
# start and at idle after the load, and the cost per loop beyond the first.
#
#   bench/loops.sh [build-dir]          (LOOPS="1 2 8 16 32" BODY=1024)
#
# Needs scripts/setup-bench.sh (nginx, wrk) and a C compiler. Every process
# started here is stopped by its PID on exit.
set -euo pipefail

TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$TOP/build}" && pwd)
BIN="$BUILD/zel-request-signer"
LOOPS=${LOOPS:-1 2 8 16 32}
BODY=${BODY:-1024}
[ -x "$BIN" ] || { echo "no $BIN: build it first (scripts/build.sh release)" >&2; exit 2; }
command -v nginx >/dev/null && command -v wrk >/dev/null || { echo "run scripts/setup-bench.sh first" >&2; exit 2; }
# shellcheck source=../scripts/env.sh
[ -n "${OPENSSL_CONF:-}" ] || source "$TOP/scripts/env.sh"

BENCH_NAME=loops
# shellcheck source=lib.sh
source "$TOP/bench/lib.sh"

# The shim: sched_getaffinity reports the first ZRS_BENCH_CPUS CPUs.
cat >"$WORK/cpus.c" <<'C'
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <string.h>
int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set) {
  (void)pid;
  const char *n = getenv("ZRS_BENCH_CPUS");
  memset(set, 0, size);
  for (int i = 0; i < (n ? atoi(n) : 1); i++) CPU_SET_S(i, size, set);
  return 0;
}
C
cc -shared -fPIC -O2 -o "$WORK/cpus.so" "$WORK/cpus.c"

SINK_PORT=$(free_port)
start_nginx sink 1 "server { listen 127.0.0.1:$SINK_PORT; client_body_buffer_size 64k; location / { return 200; } }"
wait_port "$SINK_PORT"
cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = string.rep("x", $BODY)
wrk.headers["Content-Type"] = "application/x-protobuf"
LUA

rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status"; }
first_loops='' first_rss=''
for n in $LOOPS; do
  port=$(free_port)
  seed=$(head -c 32 /dev/urandom | base64)
  (cd "$WORK" && ENDPOINT="http://127.0.0.1:$SINK_PORT/api/v1/write" HOST=127.0.0.1 PORT=$port \
    ZEL_ACCESS_KEY_ID=AK ZEL_PRIVATE_KEY="$seed" ZEL_SIGN_ALGORITHM=ed25519 \
    ZRS_BENCH_CPUS=$n LD_PRELOAD="$WORK/cpus.so" exec "$BIN" 2>"$WORK/proxy-$n.log") &
  pid=$!
  PIDS+=("$pid")
  wait_port "$port"
  sleep 0.5
  started=$(rss "$pid")
  threads=$(awk '$1 == "Threads:" {print $2}' "/proc/$pid/status")
  conns=$((2 * n > 16 ? 2 * n : 16))
  wrk -t1 -c"$conns" -d3s -s "$WORK/post.lua" "http://127.0.0.1:$port/api/v1/write" >/dev/null
  sleep 2
  idle=$(rss "$pid")
  per=
  if [ -z "$first_loops" ]; then
    first_loops=$n first_rss=$idle
  elif ((n > first_loops)); then
    per=$(((idle - first_rss) / (n - first_loops)))
  fi
  printf "loops %3d (%2d threads, %3d connections): after start %6d kB, idle after the load %6d kB%s\n" \
    "$n" "$threads" "$conns" "$started" "$idle" "${per:+, $per kB per loop beyond $first_loops}"
  kill "$pid"
  wait "$pid" || true
  unset 'PIDS[-1]'
done
