# shellcheck shell=bash disable=SC2034 # the variables are the sourcing test's
# Sourced by the tests under tests/deploy: a scratch directory removed at the
# end; processes, pods, containers, secrets, volumes and images removed at the
# end (by PID and by name); small bounded waits.
tmp=$(mktemp -d)
pids=()
pods=()
containers=()
secrets=()
volumes=()
images=()
fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}
ok() { echo "ok: $*"; }
skip() {
  echo "SKIP: $*"
  exit 77
}
cleanup() {
  local c i p
  for p in "${pods[@]}"; do podman pod rm -f -t 0 "$p" >/dev/null 2>&1 || true; done
  for c in "${containers[@]}"; do podman rm -f -t 0 "$c" >/dev/null 2>&1 || true; done
  for c in "${secrets[@]}"; do podman secret rm "$c" >/dev/null 2>&1 || true; done
  for c in "${volumes[@]}"; do podman volume rm -f "$c" >/dev/null 2>&1 || true; done
  for i in "${images[@]}"; do podman rmi -f "$i" >/dev/null 2>&1 || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# wait_until SECONDS COMMAND...: polls every 0.2 s until COMMAND succeeds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
# http_status URL: the status code of a GET, 000 when there was no answer.
http_status() { curl -s -m 3 -o /dev/null -w '%{http_code}' "$1" 2>/dev/null || true; }
