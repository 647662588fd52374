#!/usr/bin/env bash
# One-command demonstration: sets everything up, builds, makes a throw-away
# Ed25519 key, starts a local endpoint that verifies signatures, and runs
# `zel-request-signer --ping` against it: one remote-write request is signed by
# the proxy, forwarded, checked by the endpoint, and the exit status shown.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/scripts/setup.sh"
# shellcheck source=env.sh
. "$top/scripts/env.sh"
echo "== building"
cmake -S "$top" -B "$top/build" >/dev/null
cmake --build "$top/build" -j"$(nproc)" --target zel-request-signer zrs-demo-endpoint

demo="$top/demo"
rm -rf "$demo" && mkdir -p "$demo"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "== making a throw-away Ed25519 API key"
openssl genpkey -algorithm ed25519 -out "$demo/key.pem"
openssl pkey -in "$demo/key.pem" -pubout -out "$demo/public.pem"
# The proxy takes the 32-byte seed in standard Base64: the last 32 bytes of
# the PKCS#8 DER form.
seed=$(openssl pkey -in "$demo/key.pem" -outform DER | tail -c 32 | base64)

endpoint_port=$(free_port)
proxy_port=$(free_port)
"$top/build/tests/zrs-demo-endpoint" "$endpoint_port" "$demo/public.pem" >"$demo/endpoint.log" 2>&1 &
endpoint_pid=$!
trap 'kill "$endpoint_pid" 2>/dev/null || true; wait "$endpoint_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q listening "$demo/endpoint.log" 2>/dev/null && break
  sleep 0.1
done
grep -q listening "$demo/endpoint.log" || { cat "$demo/endpoint.log"; echo "the demo endpoint did not start" >&2; exit 1; }

cat >"$demo/config.yaml" <<YAML
endpoint: http://127.0.0.1:$endpoint_port/api/v1/write
host: 127.0.0.1
port: $proxy_port
sign:
  token_date_file: $demo/token_exp
YAML

echo "== configuration ($demo/config.yaml)"
sed 's/^/    /' "$demo/config.yaml"
echo "== running: zel-request-signer --ping --config $demo/config.yaml"
set +e
(cd "$demo" && ZEL_ACCESS_KEY_ID=DEMO-ACCESS-KEY ZEL_PRIVATE_KEY="$seed" ZEL_SIGN_ALGORITHM=ed25519 \
  timeout 60 "$top/build/zel-request-signer" --ping --config "$demo/config.yaml" 2>"$demo/proxy.log")
status=$?
set -e
sleep 0.2
echo "== the proxy's log"
sed 's/^/    /' "$demo/proxy.log"
echo "== what the endpoint saw"
sed 's/^/    /' "$demo/endpoint.log"
echo "== result"
if grep -q 'auth signature.*VERIFIED' "$demo/endpoint.log" && ! grep -q INVALID "$demo/endpoint.log"; then
  echo "    signatures verified by the endpoint: yes"
else
  echo "    signatures verified by the endpoint: NO"
fi
echo "    zel-request-signer --ping exit status: $status"
exit "$status"
