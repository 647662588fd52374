# Sourced by the benchmark scripts: a scratch directory removed on exit,
# the processes they start (in PIDS) stopped by PID on exit, and loopback
# port helpers. Set KEEP=1 to keep the scratch directory.
# shellcheck shell=bash
WORK=$(mktemp -d "/tmp/zrs-${BENCH_NAME:-bench}-XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  if [ -n "${KEEP:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_port PORT [TENTHS]: up to TENTHS tenths of a second (default 100).
wait_port() {
  for _ in $(seq "${2:-100}"); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1)).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; exit 1
}
# User and system CPU time of the given processes, in clock ticks, read in
# one pass: "user system".
cpu_ticks() {  # pids...
  local pid
  for pid in "$@"; do awk '{print $14, $15}' "/proc/$pid/stat"; done | awk '{u += $1; s += $2} END {print u + 0, s + 0}'
}
# Their sum.
ticks() { cpu_ticks "$@" | awk '{print $1 + $2}'; }

# rss_sampler PID FILE INTERVAL: the highest VmRSS of PID, in kB, kept in
# FILE until PID ends or the sampler is killed. It starts no process per
# sample (read's time-out on a pipe that never ends is its sleep): a sampler
# that forks takes CPU, and latency, from the path being measured.
rss_sampler() {
  local pid=$1 file=$2 interval=$3 max=0 key value rest fd
  exec {fd}<> <(:)
  while ! read -r -t "$interval" -u "$fd" _; do
    [ -r "/proc/$pid/status" ] || break
    value=0
    while read -r key value rest; do [ "$key" = VmRSS: ] && break; done <"/proc/$pid/status"
    ((value > max)) && max=$value && echo "$max" >"$file"
  done
}

# nginx in the foreground (daemon off) so its master's PID is ours; its own
# prefix, temp paths, pid and error log in the work directory.
# start_nginx NAME WORKERS HTTP: nginx with WORKERS worker processes and the
# http block's own lines HTTP, in $WORK/NAME; its PID in NGINX_PID[NAME].
declare -A NGINX_PID=()
start_nginx() {
  local name=$1 dir="$WORK/$1"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes $2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 1000000;
  $3
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  PIDS+=($!)
  NGINX_PID[$name]=$!
}

# start_signer PORT ENDPOINT: the program ($BIN) on PORT signing for ENDPOINT
# with a fresh Ed25519 seed, its log in $WORK/proxy.log, its PID in PX_PID;
# returns once it listens.
start_signer() {
  local seed
  seed=$(head -c 32 /dev/urandom | base64)
  (cd "$WORK" && ENDPOINT="$2" HOST=127.0.0.1 PORT=$1 ZEL_ACCESS_KEY_ID=AK ZEL_PRIVATE_KEY="$seed" \
    ZEL_SIGN_ALGORITHM=ed25519 exec "$BIN" 2>"$WORK/proxy.log") &
  PX_PID=$!
  PIDS+=($PX_PID)
  wait_port "$1"
}
