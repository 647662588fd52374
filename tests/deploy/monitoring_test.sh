#!/usr/bin/env bash
# A real Prometheus scrapes the real program under traffic that includes
# failures (the endpoint stopped for a while) and evaluates the alerting rules
# of deploy/monitoring; every rule must be healthy with data behind each of
# its selectors, and every query of the dashboard must return data.
# usage: monitoring_test.sh SOURCE_DIR BINARY DEMO_ENDPOINT
# Exit 77 (skipped) where prometheus is missing.
set -euo pipefail
src=$(realpath "$1")
binary=$(realpath "$2")
demo_endpoint=$(realpath "$3")
# shellcheck source=common.sh
. "$src/tests/deploy/common.sh"
monitoring=$src/deploy/monitoring

prometheus=$(command -v prometheus || true)
[ -n "$prometheus" ] || skip "prometheus not found (Debian package prometheus)"
# shellcheck source=../../scripts/env.sh
. "$src/scripts/env.sh"

make_key MONITORING-TEST
endpoint_port=$(free_port)
proxy_port=$(free_port)
prometheus_port=$(free_port)
start_endpoint "$demo_endpoint" "$endpoint_port" "$tmp/endpoint.log"

cat >"$tmp/proxy.yaml" <<YAML
endpoint: http://127.0.0.1:$endpoint_port/api/v1/write
host: 127.0.0.1
port: $proxy_port
sign:
  token_date_file: $tmp/token_exp
YAML
(cd "$tmp" && ZEL_ACCESS_KEY_ID=MONITORING-TEST ZEL_PRIVATE_KEY="$seed" ZEL_SIGN_ALGORITHM=ed25519 \
  exec "$binary" --config "$tmp/proxy.yaml" >"$tmp/proxy.log" 2>&1) &
pids+=($!)
proxy_up() { [ "$(http_status "http://127.0.0.1:$proxy_port/-/healthy")" = 200 ]; }
wait_until 15 proxy_up || { cat "$tmp/proxy.log"; echo "FAIL: the proxy did not come up"; exit 1; }

cp "$monitoring/alerts.yml" "$tmp/alerts.yml"
cat >"$tmp/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: [alerts.yml]
scrape_configs:
  - job_name: zel-request-signer
    static_configs:
      - targets: ["127.0.0.1:$proxy_port"]
YAML
"$prometheus" --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$tmp/prometheus.log" 2>&1 &
pids+=($!)
prometheus_ready() { [ "$(http_status "http://127.0.0.1:$prometheus_port/-/ready")" = 200 ]; }
wait_until 30 prometheus_ready || { tail "$tmp/prometheus.log"; echo "FAIL: prometheus did not become ready"; exit 1; }

# Traffic: signed writes that the endpoint accepts, then writes while it is
# down (502, connect failures), then accepted ones again.
send() {
  local i
  for ((i = 0; i < $1; i++)); do
    curl -s -m 5 -o /dev/null -X POST --data-binary "sample $i" "http://127.0.0.1:$proxy_port/" || true
    sleep 0.1
  done
}
send 20
kill "$endpoint_pid"
wait "$endpoint_pid" 2>/dev/null || true
send 10
start_endpoint "$demo_endpoint" "$endpoint_port" "$tmp/endpoint.log"
send 10
grep -q INVALID "$tmp/endpoint.log" && bad "the endpoint saw an invalid signature"

# Two more scrapes and rule evaluations after the last request.
scraped() {
  local n
  n=$(curl -s -m 3 -G --data-urlencode 'query=sum(request_signer_remote_write_http_requests_total)' \
    "http://127.0.0.1:$prometheus_port/api/v1/query" |
    python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(int(float(r[0]["value"][1])) if r else 0)')
  [ "$n" -ge 40 ]
}
wait_until 20 scraped || bad "prometheus did not see the 40 requests"
sleep 3

rules=$(grep -c '^ *- alert:' "$monitoring/alerts.yml")
if python3 "$src/tests/deploy/check_expressions.py" "http://127.0.0.1:$prometheus_port" "$monitoring/dashboard.json" "$rules"; then
  ok "every alerting rule and dashboard query is valid and has data"
else
  bad "some rule or dashboard query is invalid or has no data"
fi
exit "$fail"
