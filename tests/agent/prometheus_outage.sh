#!/usr/bin/env bash
# A real metrics agent through the proxy while the endpoint is down for a while.
# A Prometheus in agent mode scrapes itself every second and remote-writes
# through zel-request-signer to a second Prometheus (the remote-write
# receiver). The receiver is stopped for about 20 s and started again on the
# same data. The agent must have retried the outage's samples, failed none,
# and the receiver must hold the samples of the outage window.
# usage: prometheus_outage.sh SOURCE_DIR BINARY
# Exit 77 (skipped) where prometheus is missing.
set -euo pipefail
src=$(realpath "$1")
binary=$(realpath "$2")
outage_seconds=${ZRS_OUTAGE_SECONDS:-20}

prometheus=$(command -v prometheus || true)
[ -z "$prometheus" ] && [ -x /usr/bin/prometheus ] && prometheus=/usr/bin/prometheus
if [ -z "$prometheus" ]; then
  echo "SKIP: prometheus not found (Debian package prometheus)"
  exit 77
fi
# shellcheck source=../../scripts/env.sh
. "$src/scripts/env.sh"

# shellcheck source=../support/shell.sh
. "$src/tests/support/shell.sh"
receiver_pid=
clean_more() {
  stop_pids ${receiver_pid:+"$receiver_pid"}
  if [ "$1" -ne 0 ] && [ "$1" -ne 77 ]; then
    for f in proxy.log agent.log receiver.log; do
      [ -f "$tmp/$f" ] && { echo "== last lines of $f"; tail -n 15 "$tmp/$f"; }
    done
  fi
}
fail() {
  echo "FAIL: $*"
  exit 1
}
ready() { curl -fsS -m 2 -o /dev/null "http://127.0.0.1:$1/-/ready" 2>/dev/null; }
# query PORT EXPR [TIME]: the first value of an instant query, empty when none.
query() {
  local args=(--data-urlencode "query=$2")
  [ -n "${3:-}" ] && args+=(--data-urlencode "time=$3")
  curl -fsS -m 5 -G "${args[@]}" "http://127.0.0.1:$1/api/v1/query" 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")' || true
}
# agent_total NAME: the sum of a counter over all series on the agent's /metrics.
agent_total() {
  curl -fsS -m 5 "http://127.0.0.1:$agent_port/metrics" |
    awk -v n="$1" '$1 == n || index($1, n "{") == 1 { s += $2 } END { printf "%d\n", s }'
}

receiver_port=$(free_port)
proxy_port=$(free_port)
agent_port=$(free_port)

# A throw-away Ed25519 key; the proxy takes the 32-byte seed in Base64.
openssl genpkey -algorithm ed25519 -out "$tmp/key.pem" 2>/dev/null
seed=$(openssl pkey -in "$tmp/key.pem" -outform DER | tail -c 32 | base64)

mkdir -p "$tmp/receiver-data" "$tmp/agent-data"
echo "scrape_configs: []" >"$tmp/receiver.yml"
start_receiver() {
  "$prometheus" --config.file="$tmp/receiver.yml" --storage.tsdb.path="$tmp/receiver-data" \
    --web.listen-address="127.0.0.1:$receiver_port" --web.enable-remote-write-receiver \
    >>"$tmp/receiver.log" 2>&1 &
  receiver_pid=$!
  wait_until 30 ready "$receiver_port" || fail "the receiver did not become ready"
}
start_receiver

cat >"$tmp/proxy.yaml" <<YAML
endpoint: http://127.0.0.1:$receiver_port
host: 127.0.0.1
port: $proxy_port
sign:
  token_date_file: $tmp/token_exp
YAML
(cd "$tmp" && ZEL_ACCESS_KEY_ID=TEST-ACCESS-KEY ZEL_PRIVATE_KEY="$seed" ZEL_SIGN_ALGORITHM=ed25519 \
  exec "$binary" --config "$tmp/proxy.yaml" >"$tmp/proxy.log" 2>&1) &
pids+=($!)
proxy_up() { curl -fsS -m 2 -o /dev/null "http://127.0.0.1:$proxy_port/metrics" 2>/dev/null; }
wait_until 15 proxy_up || fail "the proxy did not come up"

cat >"$tmp/agent.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: agent
    static_configs:
      - targets: ["127.0.0.1:$agent_port"]
remote_write:
  - url: http://127.0.0.1:$proxy_port/api/v1/write
    remote_timeout: 5s
    queue_config:
      min_backoff: 100ms
      max_backoff: 1s
      batch_send_deadline: 1s
YAML
"$prometheus" --enable-feature=agent --config.file="$tmp/agent.yml" --storage.agent.path="$tmp/agent-data" \
  --web.listen-address="127.0.0.1:$agent_port" --storage.remote.flush-deadline=2s >"$tmp/agent.log" 2>&1 &
pids=("$!" "${pids[@]}") # stopped first, while its peers still answer
wait_until 30 ready "$agent_port" || fail "the agent did not become ready"

arrived() { [ -n "$(query "$receiver_port" 'up{job="agent"}')" ]; }
wait_until 30 arrived || fail "no sample of the agent reached the receiver through the proxy"
sleep 3

echo "stopping the receiver for ${outage_seconds}s"
down_at=$(date +%s)
stop_pids "$receiver_pid"
receiver_pid=
sleep "$outage_seconds"
up_at=$(date +%s)
start_receiver
echo "receiver started again"

# Caught up once the receiver holds a sample scraped after the restart: the
# queue sends in order, so everything before it has been sent or given up.
caught_up() {
  local ts
  ts=$(query "$receiver_port" 'max(timestamp(up{job="agent"}))')
  [ -n "$ts" ] && python3 -c "import sys; sys.exit(0 if $ts >= $up_at + 2 else 1)"
}
wait_until 60 caught_up || fail "the agent did not catch up within 60 s"

failed=$(agent_total prometheus_remote_storage_samples_failed_total)
retried=$(agent_total prometheus_remote_storage_samples_retried_total)
window=$((up_at - down_at))
held=$(query "$receiver_port" "count_over_time(up{job=\"agent\"}[${window}s])" "$up_at")
held=${held:-0}
echo "outage ${window}s: samples failed=$failed retried=$retried; receiver holds $held of the agent's up samples in the window"
status=0
[ "$failed" -eq 0 ] || {
  echo "FAIL: the agent gave up on $failed samples"
  grep -m 3 -i "non-recoverable" "$tmp/agent.log" || true
  status=1
}
[ "$retried" -gt 0 ] || {
  echo "FAIL: the agent retried nothing, so the outage was not exercised"
  status=1
}
# One scrape a second; allow for a few around the edges of the window.
[ "$held" -ge $((window - 4)) ] || {
  echo "FAIL: the receiver misses samples of the outage window ($held of about $window)"
  status=1
}
[ "$status" -eq 0 ] && echo "ok: no sample lost across the endpoint outage"
exit "$status"
