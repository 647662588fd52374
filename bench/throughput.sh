#!/usr/bin/env bash
# Requests per second and latency of small remote-write posts on four paths,
# measured in turn in one run:
#   direct   wrk -> sink
#   nginx    wrk -> nginx (plain reverse proxy, keep-alive upstream) -> sink
#   ed25519  wrk -> zel-request-signer (Ed25519 key) -> sink
#   ecdsa    wrk -> zel-request-signer (ECDSA P-256 key) -> sink
#   other    wrk -> the program of a second build (Ed25519), when given
# The sink is nginx answering 200 to every POST. Bodies of 1 KiB and 32 KiB,
# 1 and 16 connections, ROUNDS rounds (default 3) of every workload on every
# path in turn. Prints per workload the median ratio proxy/nginx with its
# spread over the rounds, the median p99 latency beside nginx's, the CPU
# time per request and, from the proxy's /metrics, the p99 of its own
# exchange time (head read to answer written) in each round; the geometric
# mean over the workloads; and the proxy's resident memory.
#
#   bench/throughput.sh [build-dir] [other-build-dir]
#   (DURATION=seconds per run, default 5; ROUNDS, default 3; WORKLOADS, default
#   "1024:1 1024:16 32768:1 32768:16" as bytes:connections; SINK=early for a
#   sink that answers before it reads the body)
#
# Needs scripts/setup-bench.sh (nginx, wrk). Every process started here is
# stopped by its PID on exit.
set -euo pipefail

TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$TOP/build}" && pwd)
BIN="$BUILD/zel-request-signer"
OTHER_BIN=
[ -n "${2:-}" ] && OTHER_BIN="$(cd "$2" && pwd)/zel-request-signer"
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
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

# The sink reads each body whole, then answers 200 without content, as a
# remote-write receiver does (it decodes the samples before it answers).
# nginx's "return" alone answers on the head and reads the body afterwards: a
# forwarder that passes such an early answer on gains what no real endpoint
# gives. The mirror module's body read makes nginx read it first (the mirror
# subrequest is answered internally); empty_gif answers without a file, and
# its 405 for a POST becomes the 200. SINK=early keeps the sink that answers
# on the head.
if [ "${SINK:-reads}" = early ]; then
  SINK_LOCATION='location / { return 200; }'
else
  SINK_LOCATION='location / { mirror /sink-mirror; empty_gif; error_page 405 =200 @ok; }
    location = /sink-mirror { internal; return 204; }
    location @ok { return 200; }'
fi
start_nginx sink 1 "server {
    listen 127.0.0.1:$SINK_PORT;
    client_body_buffer_size 64k;
    $SINK_LOCATION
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
start_proxy() {  # name port algorithm key [binary]
  mkdir -p "$WORK/$1"
  (cd "$WORK/$1" && ENDPOINT="http://127.0.0.1:$SINK_PORT/api/v1/write" HOST=127.0.0.1 PORT=$2 \
    ZEL_ACCESS_KEY_ID=AK-bench ZEL_SIGN_ALGORITHM=$3 ZEL_PRIVATE_KEY="$4" exec "${5:-$BIN}" 2>"$WORK/$1/proxy.log") &
  PROXY_PID[$1]=$!
  PIDS+=($!)
  wait_port "$2"
}
start_proxy ed25519 "$ED_PORT" ed25519 "$ED_KEY"
start_proxy ecdsa "$EC_PORT" ecdsa "$EC_KEY"
PROXIES=(ed25519 ecdsa)
if [ -n "$OTHER_BIN" ]; then
  OTHER_PORT=$(free_port)
  start_proxy other "$OTHER_PORT" ed25519 "$ED_KEY" "$OTHER_BIN"
  PROXIES+=(other)
fi
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
declare -A RSS_START
for p in "${PROXIES[@]}"; do RSS_START[$p]=$(status_kb "${PROXY_PID[$p]}" VmRSS); done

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
[ -n "$OTHER_BIN" ] && PORT[other]=$OTHER_PORT && PATHS+=(other)
declare -A RPS P50 P99 OWN99
declare -A RSS_LOAD CPU UTIME
# The processes doing a path's forwarding work, whose CPU time is counted.
workers() {  # path
  case $1 in
    nginx) echo "${NGINX_PID[proxy]}" $(pgrep -P "${NGINX_PID[proxy]}") ;;
    ed25519 | ecdsa | other) echo "${PROXY_PID[$1]}" ;;
  esac
}

# One wrk run; sets RPS/P50/P99/CPU (and OWN99 for a proxy) for key
# "path size conns round". While it runs the proxy's VmRSS is sampled; the
# highest sample is kept.
sampled() {  # path: the process whose memory is sampled while it serves
  case $1 in
    direct) echo "${NGINX_PID[sink]}" ;;
    nginx) pgrep -P "${NGINX_PID[proxy]}" | head -1 ;;
    *) echo "${PROXY_PID[$1]}" ;;
  esac
}

# The proxy's own view of the same requests: the exchange-time histogram of
# its /metrics, read before and after a run. Prints the bucket (ms, from-to)
# in which 99 % of the run's exchanges had ended ("-" when a scrape failed).
# An exchange runs from the request's head to the end of its answer: what
# it leaves out of wrk's p99 is time spent before the head was read or
# after the answer was written.
exchange_buckets() {  # port file
  curl -s -m 5 "http://127.0.0.1:$1/metrics" | grep '^zel_request_signer_exchange_seconds_bucket' >"$2" || true
}
own_p99() {  # before after
  paste -d' ' "$1" "$2" | awk '
    $1 != $3 || NF != 4 { bad = 1 }
    {
      match($1, /le="[^"]*"/); le = substr($1, RSTART + 4, RLENGTH - 5)
      n++; bound[n] = le; count[n] = $4 - $2
    }
    END {
      if (bad || n == 0 || count[n] <= 0) { print "-"; exit }
      for (i = 1; i <= n; i++) if (count[i] >= 0.99 * count[n]) {
        lo = (i > 1) ? bound[i - 1] * 1000 : 0
        print lo "-" ((bound[i] == "+Inf") ? "inf" : bound[i] * 1000); exit
      }
    }'
}

run() {  # path bytes conns seconds round
  local path=$1 bytes=$2 conns=$3 secs=$4 round=${5:-0} threads=1 out u0 s0
  ((conns > 1)) && threads=2
  local procs sampler
  procs=$(workers "$path")
  # Every path is sampled alike, so that the sampler's own cost is the same
  # for each; only the signing proxies' figures are printed.
  mkdir -p "$WORK/$path"
  rss_sampler "$(sampled "$path")" "$WORK/$path/rss_max_$conns" 0.25 &
  sampler=$!
  local own=
  case $path in ed25519 | ecdsa | other) own=$WORK/$path/exchange ;; esac
  [ -n "$own" ] && exchange_buckets "${PORT[$path]}" "$own.before"
  read -r u0 s0 <<<"$(cpu_ticks $procs)"
  out=$(BODY_BYTES=$bytes wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s -s "$WORK/post.lua" \
    "http://127.0.0.1:${PORT[$path]}/api/v1/write")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  # Before the scrape, whose serving is no request of the run.
  local u1 s1
  read -r u1 s1 <<<"$(cpu_ticks $procs)"
  if [ -n "$own" ]; then
    exchange_buckets "${PORT[$path]}" "$own.after"
    OWN99["$path $bytes $conns $round"]=$(own_p99 "$own.before" "$own.after")
  fi
  read -r _ reqs dur p50 p99 errs <<<"$(grep '^RESULT' <<<"$out")"
  if ((errs > 0)); then echo "WARNING: $path $bytes B x$conns: $errs errors (non-2xx or socket)" >&2; fi
  local k="$path $bytes $conns $round"
  RPS[$k]=$(awk -v r="$reqs" -v d="$dur" 'BEGIN {printf "%.0f", r / (d / 1e6)}')
  P50[$k]=$p50
  P99[$k]=$p99
  # Microseconds of CPU per request spent by the forwarder itself.
  # (User time alone beside it: the program's own code, apart from the
  # kernel's work on its sockets.)
  [ -n "$procs" ] && CPU[$k]=$(awk -v t=$((u1 + s1 - u0 - s0)) -v hz="$(getconf CLK_TCK)" -v r="${reqs:-0}" \
    'BEGIN {printf "%.0f", (r > 0 ? t / hz * 1e6 / r : 0)}')
  [ -n "$procs" ] && UTIME[$k]=$(awk -v t=$((u1 - u0)) -v hz="$(getconf CLK_TCK)" -v r="${reqs:-0}" \
    'BEGIN {printf "%.1f", (r > 0 ? t / hz * 1e6 / r : 0)}')
  return 0
}

echo "machine: $(nproc) CPUs, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)," \
  "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory"
echo "proxy RSS after start (kB): $(for p in "${PROXIES[@]}"; do printf '%s %s  ' "$p" "${RSS_START[$p]}"; done)"
[ -n "$OTHER_BIN" ] && echo "other: $OTHER_BIN"
echo "warming up (1 s per path)"
for p in "${PATHS[@]}"; do run "$p" 1024 16 1; done

# The paths of one workload run back to back, so the ratios compare runs
# made close in time on this shared machine; the rounds show the spread.
read -r -a WORKLOADS <<<"${WORKLOADS:-1024:1 1024:16 32768:1 32768:16}"  # bytes:connections
for round in $(seq "$ROUNDS"); do
  for w in "${WORKLOADS[@]}"; do
    for p in "${PATHS[@]}"; do run "$p" "${w%:*}" "${w#*:}" "$DURATION" "$round"; done
  done
done
for p in "${PROXIES[@]}"; do RSS_LOAD[$p]=$(cat "$WORK/$p/rss_max_16" 2>/dev/null || echo "?"); done

# Median of the values given; "lo-hi" spread with spread.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f-%.2f", lo, hi}'; }
# Per round: path/nginx req/s; p99 and CPU as measured.
series() {  # what path bytes conns
  local r v
  for r in $(seq "$ROUNDS"); do
    case $1 in
      ratio) v=$(awk -v a="${RPS[$2 $3 $4 $r]}" -v b="${RPS[nginx $3 $4 $r]}" 'BEGIN {print a / b}') ;;
      rps) v=${RPS[$2 $3 $4 $r]} ;;
      p99) v=${P99[$2 $3 $4 $r]} ;;
      cpu) v=${CPU[$2 $3 $4 $r]:-0} ;;
      user) v=${UTIME[$2 $3 $4 $r]:-0} ;;
      own) v=${OWN99[$2 $3 $4 $r]:--} ;;
    esac
    echo "$v"
  done
}
us() { awk -v v="$1" 'BEGIN {if (v >= 1000) printf "%.2f ms", v / 1000; else printf "%d us", v}'; }
echo
echo "medians over $ROUNDS rounds of ${DURATION} s (x nginx: median, lowest-highest)"
printf "%-8s %6s %5s %10s %17s %10s %10s %16s  %s\n" path body conns "req/s" "x nginx" p99 "p99/nginx" "CPU (user) us/req" \
  "own p99 bucket (ms, per round)"
for w in "${WORKLOADS[@]}"; do
  bytes=${w%:*} conns=${w#*:}
  for p in "${PATHS[@]}"; do
    ratios=($(series ratio "$p" "$bytes" "$conns"))
    p99=$(median $(series p99 "$p" "$bytes" "$conns"))
    np99=$(median $(series p99 nginx "$bytes" "$conns"))
    cpu="$(median $(series cpu "$p" "$bytes" "$conns")) ($(median $(series user "$p" "$bytes" "$conns")))"
    own=-
    case $p in ed25519 | ecdsa | other) own=$(series own "$p" "$bytes" "$conns" | paste -sd/) ;; esac
    printf "%-8s %6s %5s %10.0f %6.2f %10s %10s %10.2f %16s  %s\n" "$p" "$((bytes / 1024))K" "$conns" \
      "$(median $(series rps "$p" "$bytes" "$conns"))" "$(median "${ratios[@]}")" "$(spread "${ratios[@]}")" \
      "$(us "${p99%.*}")" "$(awk -v a="$p99" -v b="$np99" 'BEGIN {print a / b}')" "$([ "$p" = direct ] && echo - || echo "$cpu")" \
      "$own"
  done
done
echo
echo "geometric mean over the workloads of the median ratios:"
gm() { awk 'BEGIN {s = 0; for (i = 1; i < ARGC; i++) s += log(ARGV[i] > 0 ? ARGV[i] : 1e-9); printf "%.2f", exp(s / (ARGC - 1))}' "$@"; }
for p in "${PROXIES[@]}"; do
  ratios=() cpus=() ncpus=() users=() nusers=()
  for w in "${WORKLOADS[@]}"; do
    ratios+=("$(median $(series ratio "$p" "${w%:*}" "${w#*:}"))")
    cpus+=("$(median $(series cpu "$p" "${w%:*}" "${w#*:}"))")
    ncpus+=("$(median $(series cpu nginx "${w%:*}" "${w#*:}"))")
    users+=("$(median $(series user "$p" "${w%:*}" "${w#*:}"))")
    nusers+=("$(median $(series user nginx "${w%:*}" "${w#*:}"))")
  done
  printf "  %-8s %sx nginx req/s; CPU us/req %s, user %s (nginx %s, user %s)\n" "$p" "$(gm "${ratios[@]}")" \
    "$(gm "${cpus[@]}")" "$(gm "${users[@]}")" "$(gm "${ncpus[@]}")" "$(gm "${nusers[@]}")"
done
echo
echo "proxy resident memory (kB): after start / highest VmRSS sample under 16 connections / VmHWM at the end"
for p in "${PROXIES[@]}"; do
  echo "  $p: ${RSS_START[$p]} / ${RSS_LOAD[$p]} / $(status_kb "${PROXY_PID[$p]}" VmHWM)" \
    "(of which shared-library pages after the run: $(status_kb "${PROXY_PID[$p]}" RssFile))"
done
echo "  nginx reverse proxy, master and workers together: $(for pid in $(workers nginx); do status_kb "$pid" VmRSS; done |
  awk '{s += $1} END {print s}') kB"
