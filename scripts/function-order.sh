#!/usr/bin/env bash
# Writes src/app/function-order.txt: the program's functions that run when it
# starts and forwards, most run first, as the release link lays them out.
# Code is mapped and faulted in by the 64 KiB and more, so functions that
# run scattered among ones that never do keep most of the program resident;
# laid out together they take a third of the pages, and the hot ones share
# cache lines and TLB entries.
#
#   scripts/function-order.sh [build-dir]
#
# The build directory holds a release build (scripts/build.sh release). The
# program runs under callgrind twice: signing with Ed25519 for an HTTPS
# endpoint (its certificate trusted through SSL_CERT_FILE), and with ECDSA
# for a plain HTTP one behind basic auth; each forwards fixed-length and
# chunked posts, and answers the metrics, health and readiness paths. Run it
# again when the hot path changes: a name the program no longer has is
# skipped at link time, and a new function lands after the listed ones, so
# an old list only costs memory (tests/app/function_order_test.py says when
# too much of it is gone). Needs valgrind (scripts/setup-bench.sh). Every
# process started here is stopped by its PID on exit.
set -euo pipefail

TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$TOP/build}" && pwd)
BIN="$BUILD/zel-request-signer"
OUT="$TOP/src/app/function-order.txt"
[ -x "$BIN" ] || { echo "no $BIN: build it first (scripts/build.sh release)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/setup-bench.sh)" >&2; exit 2; }
# shellcheck source=env.sh
[ -n "${OPENSSL_CONF:-}" ] || source "$TOP/scripts/env.sh"

BENCH_NAME=function-order
# shellcheck source=../bench/lib.sh
source "$TOP/bench/lib.sh"

# The endpoint: reads each body (fixed-length or chunked) and answers 200;
# over TLS when given a certificate and key.
cat >"$WORK/endpoint.py" <<'PY'
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                n = int(self.rfile.readline().split(b";")[0], 16)
                self.rfile.read(n + 2)
                if n == 0:
                    break
        else:
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
# Keys and the endpoint's certificate come from OpenSSL's default provider.
(
  unset OPENSSL_CONF OPENSSL_MODULES
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/endpoint.key" -out "$WORK/endpoint.crt" 2>/dev/null
  openssl genpkey -algorithm ED25519 -outform DER -out "$WORK/ed.der"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$WORK/ec.pem"
)
ED_KEY=$(tail -c 32 "$WORK/ed.der" | base64)
EC_KEY=$(awk '{printf "%s\\n", $0}' "$WORK/ec.pem")
head -c 1024 /dev/urandom >"$WORK/body"

TLS_PORT=$(free_port)
PLAIN_PORT=$(free_port)
env -u OPENSSL_CONF -u OPENSSL_MODULES python3 "$WORK/endpoint.py" "$TLS_PORT" "$WORK/endpoint.crt" "$WORK/endpoint.key" &
PIDS+=($!)
env -u OPENSSL_CONF -u OPENSSL_MODULES python3 "$WORK/endpoint.py" "$PLAIN_PORT" &
PIDS+=($!)
wait_port "$TLS_PORT"
wait_port "$PLAIN_PORT"

# run NAME ENDPOINT ALGORITHM KEY [USER PASSWORD]: one profile in $WORK/NAME.out.
run() {
  local name=$1 port pid i auth=()
  port=$(free_port)
  [ -n "${5:-}" ] && auth=(-u "$5:$6")
  (cd "$WORK" && ENDPOINT="$2" HOST=127.0.0.1 PORT=$port ZEL_ACCESS_KEY_ID=AK-order ZEL_SIGN_ALGORITHM="$3" \
    ZEL_PRIVATE_KEY="$4" AUTH_USERNAME="${5:-}" AUTH_PASSWORD="${6:-}" SSL_CERT_FILE="$WORK/endpoint.crt" \
    exec valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$WORK/$name.out" "$BIN" 2>"$WORK/$name.log") &
  pid=$!
  PIDS+=("$pid")
  # The program starts slowly under valgrind.
  wait_port "$port" 600
  for i in $(seq 20); do
    curl -sS -f -m 60 -o /dev/null "${auth[@]}" -H "Expect:" -H "Content-Type: application/x-protobuf" \
      -H "Content-Encoding: snappy" -H "X-Prometheus-Remote-Write-Version: 0.1.0" \
      --data-binary "@$WORK/body" "http://127.0.0.1:$port/api/v1/write"
    ((i % 4)) || curl -sS -f -m 60 -o /dev/null "${auth[@]}" -H "Expect:" -H "Transfer-Encoding: chunked" \
      -H "Content-Type: application/x-protobuf" --data-binary "@$WORK/body" "http://127.0.0.1:$port/api/v1/write"
  done
  for path in /metrics /-/healthy /-/ready; do curl -sS -f -m 60 -o /dev/null "${auth[@]}" "http://127.0.0.1:$port$path"; done
  kill -TERM "$pid"
  wait "$pid" || { cat "$WORK/$name.log" >&2; exit 1; }
  # Gone: the exit trap must not signal whatever gets its PID next.
  unset 'PIDS[-1]'
}
run ed25519-tls "https://127.0.0.1:$TLS_PORT/api/v1/write" ed25519 "$ED_KEY"
run ecdsa-plain "http://127.0.0.1:$PLAIN_PORT/api/v1/write" ecdsa "$EC_KEY" agent secret-for-the-order-run

# The functions of the program itself (not of the libraries it loads) with
# their instruction counts summed over both runs, most first.
python3 - "$BIN" "$WORK"/ed25519-tls.out "$WORK"/ecdsa-plain.out >"$WORK/order" <<'PY'
import collections, os, re, sys
program = os.path.realpath(sys.argv[1])
cost = collections.Counter()
for path in sys.argv[2:]:
    ob = fn = None
    after_calls = False
    for line in open(path, errors="replace"):
        if line.startswith("ob="):
            ob = os.path.realpath(line[3:].strip())
        elif line.startswith("fn="):
            # callgrind names a function's recursion levels name'2, name'3..., and
            # gives code it cannot name as an address or "(below main)".
            fn = re.sub(r"'\d+$", "", line[3:].strip())
        elif line.startswith("calls="):
            after_calls = True  # the next cost line is the callee's, not fn's
        elif line[:1].isdigit() or line[:1] in "+-*":
            if after_calls:
                after_calls = False
            elif ob == program and fn and not fn.startswith(("0x", "(")):
                fields = line.split()
                cost[fn] += int(fields[1]) if len(fields) > 1 else 0
for name, _ in cost.most_common():
    print(name)
PY
{
  echo "# Generated by scripts/function-order.sh: the program's functions that run"
  echo "# when it starts and forwards, most run first; the release link lays them"
  echo "# out in this order. Regenerate rather than edit."
  cat "$WORK/order"
} >"$OUT"
echo "$(wc -l <"$WORK/order") functions in $OUT"
