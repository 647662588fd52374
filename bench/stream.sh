#!/usr/bin/env bash
# Large bodies through the proxy: BYTES (default 1 GiB) up in one request and
# BYTES down in one answer, each generated on the fly and hashed at the far
# end, first directly against the endpoint, then through nginx as the
# reference streaming reverse proxy (request and answer unbuffered, keep-alive
# upstream), then through the proxy. Prints throughput, the ratios
# proxy/direct and proxy/nginx each way, the CPU time each forwarder spent per
# GiB (steadier than throughput on a shared machine), and the growth of the proxy's
# resident memory (VmRSS sampled during the transfers, VmHWM at the end)
# over its size after start-up. Bodies must stream, not be held.
#
#   bench/stream.sh [build-dir] [bytes]
#
# Needs scripts/setup-bench.sh (nginx). Every process started here is stopped by its PID on exit.
set -euo pipefail

TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$TOP/build}" && pwd)
BYTES=${2:-1073741824}
BIN="$BUILD/zel-request-signer"
[ -x "$BIN" ] || { echo "no $BIN: build it first (scripts/build.sh release)" >&2; exit 2; }
command -v nginx >/dev/null || { echo "run scripts/setup-bench.sh first" >&2; exit 2; }
# shellcheck source=../scripts/env.sh
[ -n "${OPENSSL_CONF:-}" ] || source "$TOP/scripts/env.sh"

BENCH_NAME=stream
# shellcheck source=lib.sh
source "$TOP/bench/lib.sh"
EP_PORT=$(free_port)
PX_PORT=$(free_port)
NGINX_PORT=$(free_port)

# Endpoint: hashes every request body it reads (chunked or not) and writes
# the digest to $WORK/up.<n> (n counts the exchanges); answers X-Answer-Bytes
# bytes of a random pattern, writing their digest to $WORK/down.<n>.
cat >"$WORK/endpoint.py" <<'PY'
import hashlib, http.server, os, sys
work = sys.argv[2]
block = os.urandom(1 << 20)
count = 0
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        global count
        count += 1
        h = hashlib.sha256()
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                n = int(self.rfile.readline().split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                left = n
                while left:
                    d = self.rfile.read(min(left, 1 << 20))
                    if not d:
                        raise EOFError
                    h.update(d)
                    left -= len(d)
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                d = self.rfile.read(min(left, 1 << 20))
                if not d:
                    raise EOFError
                h.update(d)
                left -= len(d)
        with open("%s/up.%d" % (work, count), "w") as f:
            f.write(h.hexdigest())
        size = int(self.headers.get("X-Answer-Bytes", "0"))
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        h = hashlib.sha256()
        left = size
        while left:
            d = block[:min(left, len(block))]
            h.update(d)
            self.wfile.write(d)
            left -= len(d)
        with open("%s/down.%d" % (work, count), "w") as f:
            f.write(h.hexdigest())
    def log_message(self, *a):
        pass
# A thread per connection: a connection kept alive by a proxy must not hold
# up the next exchange. The exchanges themselves run one after another.
http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
# The endpoint stands for the far side, not for the proxy: plain OpenSSL.
env -u OPENSSL_CONF -u OPENSSL_MODULES python3 "$WORK/endpoint.py" "$EP_PORT" "$WORK" &
PIDS+=($!)
wait_port "$EP_PORT"

# The reference: nginx in the foreground (its master's PID is ours) as a
# streaming reverse proxy: no request or answer buffering, no body size cap,
# and a 16 KiB relay buffer, the size the proxy relays with.
start_nginx nginx auto "upstream endpoint { server 127.0.0.1:$EP_PORT; keepalive 8; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    client_max_body_size 0;
    location / {
      proxy_pass http://endpoint;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_buffer_size 16k;
      proxy_buffers 4 16k;
      proxy_read_timeout 300s;
      proxy_send_timeout 300s;
    }
  }"
wait_port "$NGINX_PORT"

start_signer "$PX_PORT" "http://127.0.0.1:$EP_PORT/api/v1/write"
status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PX_PID/status"; }
START_RSS=$(status_kb VmRSS)

# Upload: a keyed AES-CTR stream of zeros, hashed on its way into curl; the
# endpoint's digest must match.
upload() {  # port exchange-number -> seconds
  local n=$2 t0 t1 sent
  t0=$(date +%s.%N)
  head -c "$BYTES" /dev/zero |
    env -u OPENSSL_CONF -u OPENSSL_MODULES openssl enc -aes-128-ctr -nosalt -K "$(openssl rand -hex 16)" \
      -iv 00000000000000000000000000000000 |
    tee >(sha256sum | cut -d' ' -f1 >"$WORK/sent.$n") |
    curl -sS -f -T - -X POST -H "Expect:" -H "Content-Type: application/x-protobuf" -o /dev/null \
      "http://127.0.0.1:$1/api/v1/write"
  t1=$(date +%s.%N)
  for _ in $(seq 50); do [ -s "$WORK/sent.$n" ] && [ -s "$WORK/up.$n" ] && break; sleep 0.1; done
  sent=$(cat "$WORK/sent.$n")
  [ "$sent" = "$(cat "$WORK/up.$n")" ] || { echo "upload $n: digests differ" >&2; exit 1; }
  echo "$t1 - $t0" | bc
}
# Download: the endpoint's answer hashed by the client.
download() {  # port exchange-number -> seconds
  local n=$2 t0 t1 got
  t0=$(date +%s.%N)
  got=$(curl -sS -f -X POST -H "Expect:" -H "X-Answer-Bytes: $BYTES" -H "Content-Type: application/x-protobuf" \
    --data-binary "x" "http://127.0.0.1:$1/api/v1/write" | sha256sum | cut -d' ' -f1)
  t1=$(date +%s.%N)
  for _ in $(seq 50); do [ -s "$WORK/down.$n" ] && break; sleep 0.1; done
  [ "$got" = "$(cat "$WORK/down.$n")" ] || { echo "download $n: digests differ" >&2; exit 1; }
  echo "$t1 - $t0" | bc
}

# Highest VmRSS while the proxied transfers run.
rss_sampler "$PX_PID" "$WORK/rss_max" 0.1 &
SAMPLER=$!
PIDS+=($SAMPLER)

# The forwarders' processes (nginx: master and workers), whose CPU time is counted.
NGINX_PROCS="${NGINX_PID[nginx]} $(pgrep -P "${NGINX_PID[nginx]}" | tr '\n' ' ')"
declare -A CPU SECS
# One transfer through a forwarder: its duration in SECS[key], its CPU time in CPU[key].
through() {  # key procs way port exchange-number
  local t0
  t0=$(ticks $2)
  SECS[$1]=$($3 "$4" "$5")
  CPU[$1]=$(($(ticks $2) - t0))
}

# The endpoint numbers the exchanges it serves from 1.
D_UP=$(upload "$EP_PORT" 1)
D_DOWN=$(download "$EP_PORT" 2)
through n_up "$NGINX_PROCS" upload "$NGINX_PORT" 3
through n_down "$NGINX_PROCS" download "$NGINX_PORT" 4
through p_up "$PX_PID" upload "$PX_PORT" 5
through p_down "$PX_PID" download "$PX_PORT" 6
N_UP=${SECS[n_up]} N_DOWN=${SECS[n_down]} P_UP=${SECS[p_up]} P_DOWN=${SECS[p_down]}
kill "$SAMPLER" 2>/dev/null || true
HWM=$(status_kb VmHWM)
PEAK=$(cat "$WORK/rss_max" 2>/dev/null || echo "$START_RSS")

mib() { awk -v b="$BYTES" -v s="$1" 'BEGIN {printf "%.0f MiB/s (%.1f s)", b / 1048576 / s, s}'; }
echo "bodies of $BYTES bytes, digests checked at the far end"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }  # throughput ratio from two durations
for way in up down; do
  if [ $way = up ]; then d=$D_UP n=$N_UP p=$P_UP; else d=$D_DOWN n=$N_DOWN p=$P_DOWN; fi
  printf "  %-5s direct %s, nginx %s, proxy %s\n" "$way:" "$(mib "$d")" "$(mib "$n")" "$(mib "$p")"
  printf "         proxy/direct %s, nginx/direct %s, proxy/nginx %s\n" "$(ratio "$d" "$p")" "$(ratio "$d" "$n")" \
    "$(ratio "$n" "$p")"
  printf "         forwarder CPU per GiB: nginx %s s, proxy %s s\n" \
    "$(awk -v t="${CPU[n_$way]}" -v hz="$(getconf CLK_TCK)" -v b="$BYTES" 'BEGIN {printf "%.2f", t / hz / (b / 1073741824)}')" \
    "$(awk -v t="${CPU[p_$way]}" -v hz="$(getconf CLK_TCK)" -v b="$BYTES" 'BEGIN {printf "%.2f", t / hz / (b / 1073741824)}')"
done
echo "proxy RSS: after start $START_RSS kB, highest sample $PEAK kB, VmHWM $HWM kB," \
  "growth $((HWM - START_RSS)) kB"
