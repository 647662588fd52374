#!/usr/bin/env bash
# What connections cost the proxy when they do nothing, and whether aborted
# uploads leave anything behind. Prints the proxy's resident memory (VmRSS),
# thread count and open descriptors:
#   1. after start, and at idle after one signed request (the baseline);
#   2. with IDLE_CONNS (default 10000) connections open and idle;
#   3. after they are closed;
#   4. after ABORTS (default 200) aborted uploads: each client sends a request
#      head with a chunked body, part of a chunk, and then resets the
#      connection (RST). Descriptors and memory should return to the baseline.
#   5. at idle after KEPT_CONNS (default 64) clients have each posted five
#      bodies of LARGE_BODY bytes (default 262144, with a length, as agents
#      send) at the same time: the endpoint connections the proxy keeps then
#      hold what their bodies touched.
#
#   bench/idle.sh [build-dir]          (IDLE_CONNS=n ABORTS=n KEPT_CONNS=n LARGE_BODY=bytes)
#
# The number of idle connections is capped by what this machine allows: the
# descriptor limit (raised here as far as the hard limit goes) and, while the
# server runs a thread per connection, the user's process limit and the
# kernel's thread limit. The cap is printed when it applies.
# Every process started here is stopped by its PID on exit.
set -euo pipefail

TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$TOP/build}" && pwd)
BIN="$BUILD/zel-request-signer"
IDLE_CONNS=${IDLE_CONNS:-10000}
ABORTS=${ABORTS:-200}
KEPT_CONNS=${KEPT_CONNS:-64}
LARGE_BODY=${LARGE_BODY:-262144}
[ -x "$BIN" ] || { echo "no $BIN: build it first (scripts/build.sh release)" >&2; exit 2; }
# shellcheck source=../scripts/env.sh
[ -n "${OPENSSL_CONF:-}" ] || source "$TOP/scripts/env.sh"

# Room for the connections on both sides (the holder and the proxy each need
# one descriptor per connection), inherited by every process started below.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
NOFILE=$(ulimit -n)

BENCH_NAME=idle
# shellcheck source=lib.sh
source "$TOP/bench/lib.sh"
EP_PORT=$(free_port)
PX_PORT=$(free_port)

# Endpoint: reads each body (chunked or not) to its end, or until the proxy
# gives up on it, and answers 200. One thread per exchange, so that a
# cut-off upload holds up nothing else.
cat >"$WORK/endpoint.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                line = self.rfile.readline()
                if not line:
                    return
                n = int(line.split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                if len(self.rfile.read(n + 2)) < n + 2:
                    return
        else:
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
# A listen queue as a real endpoint has: Python's default of 5 overflows when
# the large posts below open 64 connections at once, and the kernel then
# resets some of them mid-request (the proxy answers those 502).
http.server.ThreadingHTTPServer.request_queue_size = 1024
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
env -u OPENSSL_CONF -u OPENSSL_MODULES python3 "$WORK/endpoint.py" "$EP_PORT" &
PIDS+=($!)
wait_port "$EP_PORT"

start_signer "$PX_PORT" "http://127.0.0.1:$EP_PORT/api/v1/write"

status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PX_PID/status"; }
fds() { find "/proc/$PX_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
threads() { status_kb Threads; }
show() {  # label
  printf "%-38s RSS %7s kB  threads %5s  descriptors %5s\n" "$1" "$(status_kb VmRSS)" "$(threads)" "$(fds)"
}
# Waits up to $2 seconds for the descriptor count to fall to $1 or below.
settle_fds() {
  for _ in $(seq $(($2 * 10))); do (($(fds) <= $1)) && return 0; sleep 0.1; done
  return 0
}
signed_post() {
  curl -sS -o /dev/null -w '%{http_code}' -X POST -H "Expect:" -H "Content-Type: application/x-protobuf" \
    --data-binary "x" "http://127.0.0.1:$PX_PORT/api/v1/write"
}

echo "machine: $(nproc) CPUs; descriptor limit $NOFILE; process limit $(ulimit -u);" \
  "kernel threads-max $(cat /proc/sys/kernel/threads-max)"
show "after start"
sleep 1
[ "$(signed_post)" = 200 ] || { echo "the signed warm-up request did not answer 200" >&2; exit 1; }
sleep 1
show "idle, after one request (baseline)"
BASE_RSS=$(status_kb VmRSS)
BASE_FDS=$(fds)
BASE_THREADS=$(threads)

# The cap: descriptors on both sides, and (for a server with a thread per
# connection) threads within the user's process limit, leaving room for
# everyone else on the machine.
CAP=$((NOFILE - 256))
USER_PROCS=$(ps -L -u "$(id -u)" --no-headers | wc -l)
ULIMIT_U=$(ulimit -u)
if [ "$ULIMIT_U" != unlimited ]; then
  ((ULIMIT_U - USER_PROCS - 512 < CAP)) && CAP=$((ULIMIT_U - USER_PROCS - 512))
fi
TMAX=$(cat /proc/sys/kernel/threads-max)
(((TMAX - $(ps -eL --no-headers | wc -l)) / 2 < CAP)) && CAP=$(((TMAX - $(ps -eL --no-headers | wc -l)) / 2))
N=$IDLE_CONNS
if ((N > CAP)); then
  echo "NOTE: $IDLE_CONNS idle connections capped at $CAP by this machine's limits"
  N=$CAP
fi

# Holder: opens N connections, says how many it holds, and keeps them open
# until it is stopped. Connections that cannot be made within 10 s are
# counted as failed.
cat >"$WORK/hold.py" <<'PY'
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held, failed = [], 0
for _ in range(n):
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
        held.append(s)
    except OSError:
        failed += 1
        s.close()
print("held %d failed %d" % (len(held), failed), flush=True)
while True:
    time.sleep(3600)
PY
python3 "$WORK/hold.py" "$PX_PORT" "$N" >"$WORK/hold.out" 2>&1 &
HOLD_PID=$!
PIDS+=($HOLD_PID)
for _ in $(seq 1200); do [ -s "$WORK/hold.out" ] && break; sleep 0.1; done
echo "holder: $(cat "$WORK/hold.out")"
# Let the server take up every connection the kernel has queued.
for _ in $(seq 100); do
  before=$(fds)
  sleep 0.5
  (($(fds) == before)) && break
done
show "with $N idle connections"
HELD_RSS=$(status_kb VmRSS)
HELD_THREADS=$(threads)
kill "$HOLD_PID" 2>/dev/null || true
wait "$HOLD_PID" 2>/dev/null || true
settle_fds "$BASE_FDS" 30
show "after they are closed"

# Aborted uploads: a chunk announced as 1 MiB of which 32 KiB arrive, then
# a reset. Eight at a time.
cat >"$WORK/abort.py" <<'PY'
import socket, struct, sys, threading, time
port, n = int(sys.argv[1]), int(sys.argv[2])
head = (b"POST /api/v1/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n" + b"100000\r\n")
part = b"x" * 32768
def one():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(head + part)
    time.sleep(0.05)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
done = 0
while done < n:
    batch = [threading.Thread(target=one) for _ in range(min(8, n - done))]
    for t in batch: t.start()
    for t in batch: t.join()
    done += len(batch)
print("aborted %d uploads" % done)
PY
python3 "$WORK/abort.py" "$PX_PORT" "$ABORTS"
settle_fds "$BASE_FDS" 30
sleep 1
show "after $ABORTS aborted uploads"
# What any descriptors left over are: the proxy's sockets, and the TCP
# connections on the endpoint's port (both ends, so two per connection).
echo "  left open: $(find "/proc/$PX_PID/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' | wc -l) sockets;" \
  "$(ss -Htn state all "( sport = :$EP_PORT or dport = :$EP_PORT )" | wc -l) TCP sockets on the endpoint's port"
[ "$(signed_post)" = 200 ] || echo "WARNING: a signed request after the aborted uploads did not answer 200" >&2
AFTER_ABORTS_RSS=$(status_kb VmRSS)
AFTER_ABORTS_FDS=$(fds)
AFTER_ABORTS_THREADS=$(threads)

cat >"$WORK/large.py" <<'PY'
import http.client, sys, threading
port, n, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = b"x" * size
failures = []
def one():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        for _ in range(5):
            c.request("POST", "/api/v1/write", body, {"Content-Type": "application/x-protobuf"})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                failures.append(r.status)
    except (OSError, http.client.HTTPException) as e:
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        c.close()
threads = [threading.Thread(target=one) for _ in range(n)]
for t in threads: t.start()
for t in threads: t.join()
print("posted 5 bodies of %d bytes from each of %d clients; failures: %d" % (size, n, len(failures)))
for why in sorted(set(map(str, failures))):
    print("  failure: %s (%d)" % (why, sum(1 for f in failures if str(f) == why)))
PY
python3 "$WORK/large.py" "$PX_PORT" "$KEPT_CONNS" "$LARGE_BODY"
sleep 2
show "after large posts, kept connections"

echo
echo "idle connections: $N; RSS $BASE_RSS -> $HELD_RSS kB (+$((HELD_RSS - BASE_RSS)) kB)," \
  "threads $BASE_THREADS -> $HELD_THREADS"
echo "after the aborted uploads: descriptors $BASE_FDS -> $AFTER_ABORTS_FDS, RSS $BASE_RSS -> $AFTER_ABORTS_RSS kB" \
  "($((AFTER_ABORTS_RSS - BASE_RSS)) kB), threads $BASE_THREADS -> $AFTER_ABORTS_THREADS"
echo "after $KEPT_CONNS clients' $LARGE_BODY-byte posts: RSS $AFTER_ABORTS_RSS -> $(status_kb VmRSS) kB," \
  "$(ss -Htn state established "( dport = :$EP_PORT )" | wc -l) endpoint connections kept"
