#!/usr/bin/env bash
# Builds the container image with scripts/image.sh and runs it with podman the
# way a cluster would: read-only root, the token file on a volume, the key from
# a read-only credentials file, a numeric non-root user. A request goes through
# it to a local endpoint that checks the signatures; SIGTERM then stops it with
# exit status 0.
# usage: image_test.sh SOURCE_DIR BINARY FIPS_MODULE DEMO_ENDPOINT
# Exit 77 (skipped) where podman is missing or cannot run a container here,
# or when not root.
set -euo pipefail
src=$(realpath "$1")
# shellcheck source=common.sh
. "$src/tests/deploy/common.sh"
podman_test_args "$@"

podman_setup "$src" "$fips_module"

image=localhost/zrs-image-test:$$
images+=("$image")
"$src/scripts/image.sh" signer --binary "$binary" --fips-module "$fips_module" --tag "$image" | tee "$tmp/image.out"

podman_runs "$image"
ok "the image runs: $(cat "$tmp/version")"

# What the image says about itself.
size=$(podman image inspect --format '{{.Size}}' "$image")
if [ "$size" -lt $((20 * 1024 * 1024)) ]; then ok "size $size bytes, under 20 MiB"; else bad "size $size bytes, 20 MiB or more"; fi
grep -q "image size: $size bytes" "$tmp/image.out" || bad "scripts/image.sh did not print the size"
label() { podman image inspect --format "{{index .Labels \"org.opencontainers.image.$1\"}}" "$image"; }
[ "$(label version)" = "$(awk '{ print $NF }' "$tmp/version")" ] || bad "version label '$(label version)' is not the program's"
for l in licenses description revision; do [ -n "$(label "$l")" ] || bad "no $l label"; done
# The licences of what the image ships: the FIPS provider and libssl
# (OpenSSL), glibc, libstdc++ and libgcc, and the libraries the program links.
for l in Apache-2.0 LGPL-2.1-or-later "GPL-3.0-or-later WITH GCC-exception-3.1" BSD-3-Clause Zlib MIT; do
  [[ " $(label licenses) " == *" $l "* ]] || bad "the licenses label '$(label licenses)' lacks $l"
done
# The source: a URL, or no label at all (a tree without a remote).
[[ -z "$(label source)" || "$(label source)" =~ ^[a-z+]+://[^@]*$ ]] || bad "source label '$(label source)' is not a URL"
# Only the state directory is the signer's; its parents stay root's.
podman create --name "zrs-image-test-files-$$" "$image" >/dev/null
containers+=("zrs-image-test-files-$$")
owners=$(podman export "zrs-image-test-files-$$" | tar --numeric-owner --no-recursion -tvf - var var/lib var/lib/zel-request-signer 2>/dev/null |
  awk '{ print $2, $6 }' | sed 's|/$||')
[ "$owners" = "$(printf '0/0 var\n0/0 var/lib\n10001/10001 var/lib/zel-request-signer')" ] &&
  ok "only /var/lib/zel-request-signer is the signer's" || bad "owners of the state directory and its parents: $owners"
user=$(podman image inspect --format '{{.Config.User}}' "$image")
[[ "$user" =~ ^[1-9][0-9]*:[0-9]+$ ]] && ok "runs as $user" || bad "user '$user' is not a numeric non-root user"
uid=${user%%:*}

make_key IMAGE-TEST-KEY
chown "$uid" "$tmp/credentials"
chmod 0400 "$tmp/credentials"
mkdir -m 0700 "$tmp/state"
chown "$uid" "$tmp/state"

endpoint_port=$(free_port)
proxy_port=$(free_port)
start_endpoint "$demo_endpoint" "$endpoint_port" "$tmp/endpoint.log"

name=zrs-image-test-$$
run_args=(--network host --read-only
  -v "$tmp/state:/var/lib/zel-request-signer"
  -v "$tmp/credentials:/var/run/secrets/zel-request-signer/credentials:ro"
  -e ENDPOINT="http://127.0.0.1:$endpoint_port/api/v1/write" -e HOST=127.0.0.1 -e PORT="$proxy_port")

if podman run --rm "${run_args[@]}" "$image" --check-config -c /etc/zel-request-signer/config.yaml >"$tmp/check.out" 2>&1; then
  ok "--check-config -c /etc/zel-request-signer/config.yaml passes"
else
  cat "$tmp/check.out"
  bad "--check-config failed"
fi

containers+=("$name")
podman run -d --name "$name" "${run_args[@]}" "$image" >/dev/null
ready() { [ "$(http_status "http://127.0.0.1:$proxy_port/-/ready")" = 200 ]; }
if ! wait_until 20 ready; then
  podman logs "$name" 2>&1 | tail -n 20
  echo "FAIL: the container did not become ready"
  exit 1
fi
code=$(curl -s -m 10 -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/x-protobuf' \
  --data-binary 'image test body' "http://127.0.0.1:$proxy_port/" || true)
[ "$code" = 200 ] || bad "the request through the container got $code"
wait_until 5 grep -q -- '--- answered' "$tmp/endpoint.log" || true
if grep -q 'auth signature.*VERIFIED' "$tmp/endpoint.log" && grep -q 'token (.*VERIFIED' "$tmp/endpoint.log" &&
  ! grep -q INVALID "$tmp/endpoint.log"; then
  ok "the endpoint verified the signature and the token"
else
  cat "$tmp/endpoint.log"
  bad "the endpoint did not verify the request"
fi
[ -s "$tmp/state/token_exp" ] && ok "token file written on the volume" || bad "no token file on the volume"

# podman stop sends the image's stop signal (SIGTERM) and waits up to 35 s.
podman stop -t 35 "$name" >/dev/null
exit_code=$(podman inspect --format '{{.State.ExitCode}}' "$name")
[ "$exit_code" = 0 ] && ok "SIGTERM stopped it with exit status 0" || bad "exit status $exit_code after SIGTERM"
podman logs "$name" >"$tmp/stdout.log" 2>"$tmp/stderr.log"
grep -q '"Start application' "$tmp/stderr.log" && [ ! -s "$tmp/stdout.log" ] && ok "logs on standard error" ||
  bad "the log is not on standard error alone"
grep -q 'Stopped;' "$tmp/stderr.log" || bad "no graceful stop line in the log"
exit "$fail"
