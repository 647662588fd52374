#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze in a throw-away root that holds
# the unit, the program and the host's own units (the targets it refers to).
# usage: unit_test.sh SOURCE_DIR BINARY
# Exit 77 (skipped) where systemd-analyze is missing.
set -euo pipefail
src=$1
binary=$2
unit=zel-request-signer.service

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not found; the unit file was not verified"
  exit 77
fi
if [ ! -d /usr/lib/systemd/system ] && [ ! -d /lib/systemd/system ]; then
  echo "SKIP: no systemd units on this machine to verify against"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$root/usr/bin" "$root/usr/lib/systemd/system"
for d in /lib/systemd/system /usr/lib/systemd/system; do
  [ -d "$d" ] && cp -an "$d/." "$root/usr/lib/systemd/system/" 2>/dev/null || true
done
install -m 0644 "$src/packaging/$unit" "$root/usr/lib/systemd/system/$unit"
install -m 0755 "$binary" "$root/usr/bin/zel-request-signer"
# ExecReload signals the program with kill (procps, /bin/kill on Debian).
mkdir -p "$root/bin"
install -m 0755 "$(type -P kill)" "$root/bin/kill"

fail=0
# verify exits 0 on directives it ignores, so any diagnostic counts as a failure.
if ! out=$(systemd-analyze verify --man=no --root="$root" "/usr/lib/systemd/system/$unit" 2>&1) || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify:"
  echo "$out"
  fail=1
else
  echo "ok: systemd-analyze verify reports nothing"
fi

# The hardening must stay in place: systemd rates exposure from 0 (locked
# down) to 10; the unit as written rates well under 2.
if out=$(systemd-analyze security --offline=yes --root="$root" --threshold=20 "/usr/lib/systemd/system/$unit" 2>&1); then
  echo "ok: $(echo "$out" | grep -i 'overall exposure' || echo 'exposure within threshold')"
else
  echo "FAIL: systemd-analyze security rates the unit above 2.0:"
  echo "$out" | grep -E '✗|Overall' || echo "$out"
  fail=1
fi

# Settings the package and the README rely on.
show() { grep -E "^$1=" "$root/usr/lib/systemd/system/$unit" | tail -1 | cut -d= -f2- || true; }
expect() {
  local got
  got=$(show "$1")
  if [ "$got" != "$2" ]; then
    echo "FAIL: $1 is '$got', expected '$2'"
    fail=1
  fi
}
expect ExecStart "/usr/bin/zel-request-signer --config /etc/zel-request-signer/config.yaml"
expect User zel-request-signer
expect Group zel-request-signer
expect WorkingDirectory /var/lib/zel-request-signer
expect EnvironmentFile -/etc/zel-request-signer/credentials.env
expect Restart on-failure
expect ReadWritePaths "/var/lib/zel-request-signer /var/log/zel-request-signer"
expect CapabilityBoundingSet ""
expect Type notify
expect RestartPreventExitStatus 2
expect LimitNOFILE 65536
expect ExecReload '/bin/kill -HUP $MAINPID'
for line in Environment=OPENSSL_CONF=/etc/zel-request-signer/openssl.cnf \
  Environment=OPENSSL_MODULES=/usr/lib/zel-request-signer/ossl-modules; do
  grep -qxF "$line" "$root/usr/lib/systemd/system/$unit" || {
    echo "FAIL: the unit lacks $line"
    fail=1
  }
done

# The drop-in the README shows for a host with its own FIPS provider.
mkdir -p "$root/etc/systemd/system/$unit.d"
printf '[Service]\nUnsetEnvironment=OPENSSL_CONF OPENSSL_MODULES\n' >"$root/etc/systemd/system/$unit.d/fips.conf"
if ! out=$(systemd-analyze verify --man=no --root="$root" "/usr/lib/systemd/system/$unit" 2>&1) || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify with the README's FIPS drop-in:"
  echo "$out"
  fail=1
else
  echo "ok: the README's FIPS drop-in verifies"
fi
# A core dump would hold the private key.
expect LimitCORE 0
exit $fail
