#!/usr/bin/env bash
# Requests per second and latency of small remote-write posts on four paths,
# measured in turn in one run:
#   direct   wrk -> sink
#   nginx    wrk -> nginx (plain reverse proxy, keep-alive upstream) -> sink
#   ed25519  wrk -> zel-request-signer (Ed25519 key) -> sink
#   ecdsa    wrk -> zel-request-signer (ECDSA P-256 key) -> sink
# The sink is nginx answering 200 to every POST. Bodies of 1 KiB and 32 KiB,
# 1 and 16 connections. Prints the ratios proxy/nginx (each workload and their
# geometric mean, with CPU time per request beside nginx's), the p99 latency
# added over the direct path at 1 connection, and the proxy's resident memory.
#
#   bench/throughput.sh [build-dir]      (DURATION=seconds per run, default 5)
#
# Needs scripts/setup-bench.sh (nginx, wrk). Every process started here is
# stopped by its PID on exit.
set -euo pipefail

TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$TOP/build}" && pwd)
BIN="$BUILD/zel-request-signer"
DURATION=${DURATION:-5}
[ -x "$BIN" ] || { echo "no $BIN: build it first (scripts/build.sh release)" >&2; exit 2; }
command -v nginx >/dev/null && command -v wrk >/dev/null || { echo "run scripts/setup-bench.sh first" >&2; exit 2; }
# shellcheck source=../scripts/env.sh
[ -n "${OPENSSL_CONF:-}" ] || source "$TOP/scripts/env.sh"

BENCH_NAME=bench
# shellcheck source=lib.sh
source "$TOP/bench/lib.sh"

SINK_PORT=$(free_port)
NGINX_PORT=$(free_port)
ED_PORT=$(free_port)
EC_PORT=$(free_port)

# The sink reads each body and answers 200 without content.
start_nginx sink 1 "server {
    listen 127.0.0.1:$SINK_PORT;
    client_body_buffer_size 64k;
    location / { return 200; }
  }"
# The reference: nginx as a plain streaming reverse proxy.
start_nginx proxy auto "upstream sink { server 127.0.0.1:$SINK_PORT; keepalive 64; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass http://sink;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_request_buffering off;
    }
  }"
wait_port "$SINK_PORT"
wait_port "$NGINX_PORT"

# Keys made on the spot under the FIPS configuration.
openssl genpkey -algorithm ED25519 -outform DER -out "$WORK/ed.der" 2>/dev/null
ED_KEY=$(tail -c 32 "$WORK/ed.der" | base64)
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$WORK/ec.pem" 2>/dev/null
EC_KEY=$(cat "$WORK/ec.pem")

declare -A PROXY_PID
start_proxy() {  # name port algorithm key
  mkdir -p "$WORK/$1"
  (cd "$WORK/$1" && ENDPOINT="http://127.0.0.1:$SINK_PORT/api/v1/write" HOST=127.0.0.1 PORT=$2 \
    ZEL_ACCESS_KEY_ID=AK-bench ZEL_SIGN_ALGORITHM=$3 ZEL_PRIVATE_KEY="$4" exec "$BIN" 2>"$WORK/$1/proxy.log") &
  PROXY_PID[$1]=$!
  PIDS+=($!)
  wait_port "$2"
}
start_proxy ed25519 "$ED_PORT" ed25519 "$ED_KEY"
start_proxy ecdsa "$EC_PORT" ecdsa "$EC_KEY"
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
declare -A RSS_START
for p in ed25519 ecdsa; do RSS_START[$p]=$(status_kb "${PROXY_PID[$p]}" VmRSS); done

cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", tonumber(os.getenv("BODY_BYTES")))
wrk.headers["Content-Type"] = "application/x-protobuf"
wrk.headers["Content-Encoding"] = "snappy"
wrk.headers["X-Prometheus-Remote-Write-Version"] = "0.1.0"
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
LUA

declare -A PORT=([direct]=$SINK_PORT [nginx]=$NGINX_PORT [ed25519]=$ED_PORT [ecdsa]=$EC_PORT)
PATHS=(direct nginx ed25519 ecdsa)
declare -A RPS P50 P99
declare -A RSS_LOAD CPU
# The processes doing a path's forwarding work, whose CPU time is counted.
workers() {  # path
  case $1 in
    nginx) echo "${NGINX_PID[proxy]}" $(pgrep -P "${NGINX_PID[proxy]}") ;;
    ed25519 | ecdsa) echo "${PROXY_PID[$1]}" ;;
  esac
}
# User and system CPU time of those processes, in clock ticks.
ticks() {  # pids...
  local t=0 pid
  for pid in "$@"; do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$t"
}

# One wrk run; sets RPS/P50/P99 for key "path size conns". While it runs the
# proxy's VmRSS is sampled; the highest sample is kept.
run() {  # path bytes conns seconds
  local path=$1 bytes=$2 conns=$3 secs=$4 threads=1 out
  ((conns > 1)) && threads=2
  local sampler=
  if [ -n "${PROXY_PID[$path]:-}" ]; then
    (max=0; while sleep 0.25; do
       v=$(status_kb "${PROXY_PID[$path]}" VmRSS) || break
       ((v > max)) && max=$v && echo "$max" >"$WORK/$path/rss_max_$conns"
     done) &
    sampler=$!
  fi
  local procs t0
  procs=$(workers "$path")
  t0=$(ticks $procs)
  out=$(BODY_BYTES=$bytes wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s -s "$WORK/post.lua" \
    "http://127.0.0.1:${PORT[$path]}/api/v1/write")
  [ -n "$sampler" ] && { kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; }
  read -r _ reqs dur p50 p99 errs <<<"$(grep '^RESULT' <<<"$out")"
  if ((errs > 0)); then echo "WARNING: $path $bytes B x$conns: $errs errors (non-2xx or socket)" >&2; fi
  local k="$path $bytes $conns"
  RPS[$k]=$(awk -v r="$reqs" -v d="$dur" 'BEGIN {printf "%.0f", r / (d / 1e6)}')
  P50[$k]=$p50
  P99[$k]=$p99
  # Microseconds of CPU per request spent by the forwarder itself.
  [ -n "$procs" ] && CPU[$k]=$(awk -v t=$(($(ticks $procs) - t0)) -v hz="$(getconf CLK_TCK)" -v r="$reqs" \
    'BEGIN {printf "%.0f", t / hz * 1e6 / r}')
  return 0
}

echo "machine: $(nproc) CPUs, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)," \
  "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory"
echo "proxy RSS after start: ed25519 ${RSS_START[ed25519]} kB, ecdsa ${RSS_START[ecdsa]} kB"
echo "warming up (1 s per path)"
for p in "${PATHS[@]}"; do run "$p" 1024 16 1; done

# The paths of one workload run back to back, so the ratios compare runs
# made close in time on this shared machine.
for bytes in 1024 32768; do
  for conns in 1 16; do
    for p in "${PATHS[@]}"; do run "$p" "$bytes" "$conns" "$DURATION"; done
  done
done
for p in ed25519 ecdsa; do
  RSS_LOAD[$p]=$(cat "$WORK/$p/rss_max_16" 2>/dev/null || echo "?")
done 2>/dev/null || true

us() { awk -v v="$1" 'BEGIN {if (v >= 1000) printf "%.2f ms", v / 1000; else printf "%d us", v}'; }
echo
printf "%-8s %6s %5s %10s %10s %10s %9s %12s\n" path body conns "req/s" p50 p99 "x nginx" "CPU us/req"
for bytes in 1024 32768; do
  for conns in 1 16; do
    for p in "${PATHS[@]}"; do
      k="$p $bytes $conns"
      ratio=$(awk -v a="${RPS[$k]}" -v b="${RPS[nginx $bytes $conns]}" 'BEGIN {printf "%.2f", a / b}')
      printf "%-8s %6s %5s %10s %10s %10s %9s %12s\n" "$p" "$((bytes / 1024))K" "$conns" "${RPS[$k]}" \
        "$(us "${P50[$k]}")" "$(us "${P99[$k]}")" "$ratio" "${CPU[$k]:--}"
    done
  done
done
echo
echo "geometric mean over the four workloads (1 KiB and 32 KiB, 1 and 16 connections):"
for p in ed25519 ecdsa; do
  ratios=() cpus=() ncpus=()
  for bytes in 1024 32768; do
    for conns in 1 16; do
      ratios+=("$(awk -v a="${RPS[$p $bytes $conns]}" -v b="${RPS[nginx $bytes $conns]}" 'BEGIN {print a / b}')")
      cpus+=("${CPU[$p $bytes $conns]}")
      ncpus+=("${CPU[nginx $bytes $conns]}")
    done
  done
  gm() {  # format values...
    awk -v f="$1" 'BEGIN {s = 0; for (i = 2; i < ARGC; i++) s += log(ARGV[i] > 0 ? ARGV[i] : 1e-9)
      printf f, exp(s / (ARGC - 2))}' "$@"
  }
  printf "  %-8s %sx nginx req/s; CPU us/req %s (nginx %s)\n" "$p" "$(gm %.2f "${ratios[@]}")" \
    "$(gm %.0f "${cpus[@]}")" "$(gm %.0f "${ncpus[@]}")"
done
echo
echo "p99 latency added over the direct path at 1 connection:"
for bytes in 1024 32768; do
  for p in nginx ed25519 ecdsa; do
    printf "  %-8s %3sK: %s\n" "$p" "$((bytes / 1024))" \
      "$(us $((P99[$p $bytes 1] - P99[direct $bytes 1])))"
  done
done
echo
echo "proxy resident memory (kB): after start / highest VmRSS sample under 16 connections / VmHWM at the end"
for p in ed25519 ecdsa; do
  echo "  $p: ${RSS_START[$p]} / ${RSS_LOAD[$p]} / $(status_kb "${PROXY_PID[$p]}" VmHWM)" \
    "(of which shared-library pages after the run: $(status_kb "${PROXY_PID[$p]}" RssFile))"
done
echo "  nginx reverse proxy, master and workers together: $(for pid in $(workers nginx); do status_kb "$pid" VmRSS; done |
  awk '{s += $1} END {print s}') kB"
