# shellcheck shell=bash disable=SC2034 # the variables are the sourcing test's
# Sourced by the tests under tests/deploy: on top of tests/support/shell.sh,
# pods, containers, secrets, volumes and images removed at the end (by name),
# and the steps the podman tests share.
# shellcheck source=../support/shell.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell.sh"
pods=()
containers=()
secrets=()
volumes=()
images=()
clean_more() {
  local c i p
  for p in "${pods[@]}"; do podman pod rm -f -t 0 "$p" >/dev/null 2>&1 || true; done
  # -v: with the anonymous volumes the image's VOLUME gave them.
  for c in "${containers[@]}"; do podman rm -f -v -t 0 "$c" >/dev/null 2>&1 || true; done
  for c in "${secrets[@]}"; do podman secret rm "$c" >/dev/null 2>&1 || true; done
  for c in "${volumes[@]}"; do podman volume rm -f "$c" >/dev/null 2>&1 || true; done
  for i in "${images[@]}"; do podman rmi -f "$i" >/dev/null 2>&1 || true; done
}
# podman_test_args SOURCE_DIR BINARY FIPS_MODULE DEMO_ENDPOINT: the arguments
# of the tests that run the image, as $binary, $fips_module and
# $demo_endpoint ($src is set before this file is sourced).
podman_test_args() {
  binary=$(realpath "$2")
  fips_module=$3
  demo_endpoint=$(realpath "$4")
}
# http_status URL: the status code of a GET, 000 when there was no answer.
http_status() { curl -s -m 3 -o /dev/null -w '%{http_code}' "$1" 2>/dev/null || true; }

# podman_setup SRC FIPS_MODULE: what the podman tests need before building an
# image: root (the tests hand files to the image's numeric users), a
# containers.conf that works here, a working engine, the FIPS provider that
# set-up builds when the image is to carry that one, and OpenSSL in FIPS mode
# for the signature-checking endpoint, like the program.
podman_setup() {
  # shellcheck source=../../scripts/env.sh
  . "$1/scripts/env.sh"
  command -v podman >/dev/null || skip "podman not found (Debian package podman)"
  [ "$(id -u)" = 0 ] || skip "not root: the files handed to the image's users cannot be given to them"
  # shellcheck source=../../scripts/podman-conf.sh
  . "$1/scripts/podman-conf.sh" "$tmp"
  podman info >/dev/null 2>"$tmp/engine.err" || skip "podman does not work here: $(grep -m 1 . "$tmp/engine.err")"
  if [ "$2" = "$1/.fips/fips.so" ]; then
    ZRS_FORCE_LOCAL_FIPS=1 "$1/scripts/fips-provider.sh" >"$tmp/fips.log" 2>&1 ||
      { cat "$tmp/fips.log"; echo "FAIL: no FIPS provider for the image"; exit 1; }
  fi
}

# podman_runs IMAGE: runs the signer image's --version into $tmp/version.
# Where the engine itself cannot start a container (125: podman, 126: the
# runtime) the test skips; any other failure is the image's. The state
# volume is a tmpfs, so that no anonymous volume is left behind.
podman_runs() {
  local status=0
  podman run --rm --network host --tmpfs /var/lib/zel-request-signer "$1" --version \
    >"$tmp/version" 2>"$tmp/engine.err" || status=$?
  if [ "$status" -eq 125 ] || [ "$status" -eq 126 ]; then
    skip "podman cannot run a container here: $(grep -m 1 -i 'error' "$tmp/engine.err" || head -n 1 "$tmp/engine.err")"
  fi
  [ "$status" -eq 0 ] || { cat "$tmp/engine.err"; echo "FAIL: the image's program did not run (status $status)"; exit 1; }
}

# make_key KEY_ID: an Ed25519 key in $tmp/key.pem and $tmp/public.pem, its
# seed in $seed, and an INI credentials file $tmp/credentials naming KEY_ID.
make_key() {
  openssl genpkey -algorithm ed25519 -out "$tmp/key.pem" 2>/dev/null
  openssl pkey -in "$tmp/key.pem" -pubout -out "$tmp/public.pem"
  seed=$(openssl pkey -in "$tmp/key.pem" -outform DER | tail -c 32 | base64)
  printf '[default]\nzel_access_key_id = %s\nzel_private_key = %s\nzel_sign_algorithm = ed25519\n' "$1" "$seed" \
    >"$tmp/credentials"
}

# start_endpoint DEMO_ENDPOINT PORT LOG: the signature-checking endpoint with
# $tmp/public.pem, its PID in $endpoint_pid; waits until it listens.
start_endpoint() {
  "$1" "$2" "$tmp/public.pem" >"$3" 2>&1 &
  endpoint_pid=$!
  pids+=("$endpoint_pid")
  wait_until 10 grep -qs listening "$3" || { cat "$3"; echo "FAIL: the endpoint did not start"; exit 1; }
}
