# shellcheck shell=bash disable=SC2034 # the variables are the sourcing test's
# Sourced by the shell tests (deploy, packaging, agent): a scratch directory
# $tmp and the background processes in $pids, both gone at exit; the
# pass/fail/skip words; free ports and bounded waits.
# A test with more to remove at exit defines clean_more, which the exit trap
# calls (with the exit status) after the processes are stopped and before
# $tmp goes.
tmp=$(mktemp -d)
pids=()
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
# stop_pids PID...: SIGTERM to each; whatever has not ended 10 s later is
# killed.
stop_pids() {
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$@"; do
    for _ in $(seq 100); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
cleanup() {
  local status=$?
  stop_pids "${pids[@]}"
  if declare -F clean_more >/dev/null; then clean_more "$status"; fi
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
