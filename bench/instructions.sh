#!/usr/bin/env bash
# User-space instructions per forwarded request, counted by callgrind: a
# figure that does not move with the machine's load, so two builds can be
# compared on a busy machine.
#
#   bench/instructions.sh [build-dir] [other-build-dir]
#
# Each program signs with Ed25519 and forwards 1 KiB posts from wrk over 4
# connections to an nginx sink; the count covers only the measured requests
# (callgrind is zeroed after a warm-up). With two build directories the
# second is measured the same way and the ratio printed. Needs valgrind,
# nginx and wrk (scripts/setup-bench.sh). Every process started here is
# stopped by its PID on exit.
set -euo pipefail

TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILDS=("$(cd "${1:-$TOP/build}" && pwd)")
[ -n "${2:-}" ] && BUILDS+=("$(cd "$2" && pwd)")
SECONDS_RUN=${DURATION:-10}
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null || {
  echo "valgrind is missing" >&2
  exit 2
}
command -v nginx >/dev/null && command -v wrk >/dev/null || { echo "run scripts/setup-bench.sh first" >&2; exit 2; }
# shellcheck source=../scripts/env.sh
[ -n "${OPENSSL_CONF:-}" ] || source "$TOP/scripts/env.sh"

# callgrind_control names its pipes after the user.
export USER=${USER:-$(id -un)} LOGNAME=${LOGNAME:-$(id -un)}

BENCH_NAME=instructions
# shellcheck source=lib.sh
source "$TOP/bench/lib.sh"

SINK_PORT=$(free_port)
# The sink reads each body and answers 200 without content.
start_nginx sink 1 "server { listen 127.0.0.1:$SINK_PORT; client_body_buffer_size 64k; location / { return 200; } }"
wait_port "$SINK_PORT"

openssl genpkey -algorithm ED25519 -outform DER -out "$WORK/ed.der" 2>/dev/null
KEY=$(tail -c 32 "$WORK/ed.der" | base64)
cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", 1024)
wrk.headers["Content-Type"] = "application/x-protobuf"
wrk.headers["Content-Encoding"] = "snappy"
wrk.headers["X-Prometheus-Remote-Write-Version"] = "0.1.0"
function done(summary, latency, requests) io.write(string.format("REQUESTS %d\n", summary.requests)) end
LUA

# Instructions per request of one build, into NAME, REQUESTS and TOTAL; run
# in this shell, so that the program's PID reaches the exit trap.
measure() {
  local build=$1 port pid out
  NAME=$(basename "$build")
  port=$(free_port)
  out="$WORK/$NAME"
  mkdir -p "$out"
  (cd "$out" && ENDPOINT="http://127.0.0.1:$SINK_PORT/api/v1/write" HOST=127.0.0.1 PORT=$port \
    ZEL_ACCESS_KEY_ID=AK-bench ZEL_SIGN_ALGORITHM=ed25519 ZEL_PRIVATE_KEY="$KEY" \
    exec valgrind --tool=callgrind --compress-strings=no --compress-pos=no --callgrind-out-file="$out/callgrind.out" \
    "$build/zel-request-signer" 2>"$out/proxy.log") &
  pid=$!
  PIDS+=("$pid")
  # The program starts slowly under valgrind.
  wait_port "$port" 300
  wrk -t1 -c4 -d2s -s "$WORK/post.lua" "http://127.0.0.1:$port/api/v1/write" >/dev/null
  # valgrind names its pipes after HOST, which here is the listen address.
  HOST=127.0.0.1 callgrind_control -z "$pid" >/dev/null 2>&1
  REQUESTS=$(wrk -t1 -c4 -d"${SECONDS_RUN}s" -s "$WORK/post.lua" "http://127.0.0.1:$port/api/v1/write" |
    awk '/^REQUESTS/ {print $2}')
  HOST=127.0.0.1 callgrind_control -d "$pid" >/dev/null 2>&1
  # KEEP_PROFILE=prefix keeps the profile (prefix.<build>) for callgrind_annotate.
  [ -n "${KEEP_PROFILE:-}" ] && cat "$out"/callgrind.out* >"$KEEP_PROFILE.$NAME"
  TOTAL=$(cat "$out"/callgrind.out* | awk '/^summary:/ {s += $2} END {print s}')
  kill "$pid" 2>/dev/null || true
}

results=()
for build in "${BUILDS[@]}"; do
  measure "$build"
  per=$((TOTAL / REQUESTS))
  echo "$build: $REQUESTS requests, $per instructions per request"
  results+=("$per")
done
if ((${#results[@]} == 2)); then
  awk -v a="${results[0]}" -v b="${results[1]}" 'BEGIN {printf "first / second: %.3f\n", a / b}'
fi
