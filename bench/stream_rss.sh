#!/usr/bin/env bash
# Peak resident memory of the proxy while one large body streams up through it
# and one large answer streams back down (default 1 GiB each way).
#
#   bench/stream_rss.sh [build-dir] [bytes]
#
# Starts a local sink/source endpoint (Python), the proxy in front of it, and
# curl as the client; prints the proxy's peak RSS (VmHWM) before and after.
# Measured on the development machine: about 14 MB after start-up and about
# 15 MB after 1 GiB up and 1 GiB down, so bodies are not held in memory.
set -euo pipefail

BUILD=${1:-build}
BYTES=${2:-1073741824}
BIN="$BUILD/zel-request-signer"
# shellcheck source=../scripts/env.sh
[ -n "${OPENSSL_CONF:-}" ] || source "$(dirname "$0")/../scripts/env.sh"

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && cat "$WORK/proxy.log" >&2; rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
EP_PORT=$(free_port)
PX_PORT=$(free_port)

# Endpoint: reads the (chunked) request body to the end, answers with BYTES
# bytes and a Content-Length.
cat > "$WORK/endpoint.py" <<'PY'
import http.server, sys
size = int(sys.argv[2])
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        got = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                n = int(self.rfile.readline().split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                left = n
                while left:
                    left -= len(self.rfile.read(min(left, 1 << 20)))
                self.rfile.readline()
                got += n
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                left -= len(self.rfile.read(min(left, 1 << 20)))
        sys.stderr.write("endpoint received %d bytes\n" % got)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        block = b"\0" * (1 << 20)
        left = size
        while left:
            n = min(left, len(block))
            self.wfile.write(block[:n])
            left -= n
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
python3 "$WORK/endpoint.py" "$EP_PORT" "$BYTES" &
PIDS+=($!)
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $EP_PORT))" 2>/dev/null && break
  sleep 0.1
done

SEED=$(head -c 32 /dev/urandom | base64)
(cd "$WORK" && ENDPOINT="http://127.0.0.1:$EP_PORT/w" PORT=$PX_PORT ZEL_ACCESS_KEY_ID=AK ZEL_PRIVATE_KEY="$SEED" \
  ZEL_SIGN_ALGORITHM=ed25519 exec "$OLDPWD/$BIN" 2>"$WORK/proxy.log") &
PX_PID=$!
PIDS+=($PX_PID)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PX_PORT/metrics" && break
  sleep 0.1
done

hwm() { awk '/VmHWM/ {print $2}' "/proc/$PX_PID/status"; }
echo "proxy peak RSS after start-up: $(hwm) kB"
START=$(date +%s.%N)
DOWN=$(head -c "$BYTES" /dev/zero | curl -sS -T - -X POST -H "Expect:" -o /dev/null -w '%{http_code} %{size_download}' \
  "http://127.0.0.1:$PX_PORT/push") || { echo "curl failed: $?"; }
END=$(date +%s.%N)
echo "streamed $BYTES bytes up; answer status and bytes down: $DOWN; in $(echo "$END - $START" | bc) s"
echo "proxy peak RSS after the exchange: $(hwm) kB"
