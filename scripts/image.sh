#!/usr/bin/env bash
# Builds an OCI image with podman from this build and the host's Debian
# packages only (FROM scratch, nothing pulled from a registry):
#   scripts/image.sh [signer] [--binary FILE] [--fips-module FILE] [--tag NAME]
#   scripts/image.sh prometheus [--binary FILE] [--tag NAME]
# signer: zel-request-signer; without --binary the release program is built
# (scripts/build.sh release), without --fips-module the provider
# scripts/fips-provider.sh builds is used. Tag: localhost/zel-request-signer:VERSION.
# prometheus: Debian's prometheus (for the agent beside the signer in the
# Kubernetes examples). Tag: localhost/prometheus:VERSION.
# Prints the tag and the image's uncompressed size.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=signer
case "${1:-}" in signer | prometheus) kind=$1; shift ;; esac
binary=
module=
tag=
while (($#)); do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --fips-module) module=$2; shift 2 ;;
    --tag) tag=$2; shift 2 ;;
    *) echo "usage: $0 [signer|prometheus] [--binary FILE] [--fips-module FILE] [--tag NAME]" >&2; exit 2 ;;
  esac
done
command -v podman >/dev/null || { echo "image: podman is missing (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=podman-conf.sh
. "$top/scripts/podman-conf.sh" "$work"
# shellcheck source=rootfs.sh
. "$top/scripts/rootfs.sh"
context=$work/context
root=$context/rootfs
mkdir -p "$root" "$context/state"
rootfs_init "$root"
rootfs_add_ca_certificates "$root"

signer_rootfs() {
  if [ -z "$module" ]; then
    ZRS_FORCE_LOCAL_FIPS=1 "$top/scripts/fips-provider.sh" >/dev/null
    module=$top/.fips/fips.so
  fi
  if [ -z "$binary" ]; then
    "$top/scripts/build.sh" release zel-request-signer
    binary=$top/build/zel-request-signer
  fi
  local lib=$root/usr/lib/zel-request-signer
  # The state directory's parents stay root's; the Containerfile gives the
  # leaf to the signer.
  mkdir -p "$root/var/lib"
  mkdir -p "$lib/ossl-modules" "$root/etc/zel-request-signer" "$root/usr/share/doc/zel-request-signer"
  strip --strip-unneeded -o "$root/usr/bin/zel-request-signer" "$binary"
  install -m 0644 "$module" "$lib/ossl-modules/fips.so"
  rootfs_add_libraries "$root" "$binary" "$module"
  # The libraries linked into the program: their packages' notices and
  # licences too (the build lists those packages beside the program).
  # As in the Debian package: linked-in and copyright.d/ beside the
  # program's own copyright file, which names them.
  local embedded pkg shared_cxx=no
  embedded=$(dirname "$binary")/embedded-packages
  readelf -d "$binary" | grep -q 'NEEDED.*libstdc++' && shared_cxx=yes
  if [ -f "$embedded" ] && [ "$shared_cxx" = no ]; then
    mkdir -p "$root/usr/share/doc/zel-request-signer/copyright.d"
    while read -r pkg _; do
      [ -n "$pkg" ] || continue
      rootfs_packages+=("$pkg")
      install -m 0644 "/usr/share/doc/$pkg/copyright" "$root/usr/share/doc/zel-request-signer/copyright.d/$pkg"
    done <"$embedded"
    install -m 0644 "$embedded" "$root/usr/share/doc/zel-request-signer/linked-in"
  elif [ -f "$embedded" ] || [ "$shared_cxx" = no ]; then
    echo "image: $binary and the list of linked-in libraries beside it (embedded-packages) disagree:" \
      "rebuild the program in its build directory" >&2
    return 1
  fi
  rootfs_add_account "$root" zel-request-signer 10001 /var/lib/zel-request-signer
  install -m 0644 "$top/deploy/image/config.yaml" "$root/etc/zel-request-signer/config.yaml"
  install -m 0644 "$top/README.md" "$top/packaging/debian/copyright" "$root/usr/share/doc/zel-request-signer/"

  # The provider's checksum and self-test record, made now for the module in
  # the image, and the OpenSSL configuration the image's environment names.
  openssl fipsinstall -module "$lib/ossl-modules/fips.so" -out "$lib/fipsmodule.cnf" >/dev/null 2>&1 ||
    { echo "image: openssl fipsinstall failed" >&2; return 1; }
  cat >"$lib/openssl.cnf" <<'CNF'
# OpenSSL configuration of the zel-request-signer image: the FIPS provider
# beside this file, fips=yes for every algorithm.
config_diagnostics = 1
openssl_conf = openssl_init

.include /usr/lib/zel-request-signer/fipsmodule.cnf

[openssl_init]
providers = provider_sect
alg_section = algorithm_sect

[provider_sect]
fips = fips_sect
base = base_sect

[base_sect]
activate = 1

[algorithm_sect]
default_properties = fips=yes
CNF
  # The program reports its own version; it runs only with a FIPS provider,
  # so it is asked with the one going into the image.
  sed "s|/usr/lib/zel-request-signer/fipsmodule.cnf|$lib/fipsmodule.cnf|" "$lib/openssl.cnf" >"$work/version.cnf"
  version=$(OPENSSL_CONF="$work/version.cnf" OPENSSL_MODULES="$lib/ossl-modules" "$binary" --version | awk '{ print $NF }')
  name=zel-request-signer
  # The program's own and the FIPS provider's (OpenSSL); the libraries' come
  # from their packages.
  own_licenses=(LicenseRef-zel-request-signer-unstated Apache-2.0)
  revision=$(git -C "$top" rev-parse HEAD 2>/dev/null || echo unknown)
  source=${ZRS_IMAGE_SOURCE:-$(git -C "$top" remote get-url origin 2>/dev/null || true)}
}

prometheus_rootfs() {
  binary=${binary:-$(command -v prometheus || true)}
  [ -n "$binary" ] || { echo "image: prometheus is missing (Debian package prometheus)" >&2; return 1; }
  install -m 0755 "$binary" "$root/usr/bin/prometheus"
  rootfs_packages+=("$(rootfs_debian_package "$binary")")
  rootfs_add_libraries "$root" "$binary"
  rootfs_add_account "$root" prometheus 10002 /prometheus
  mkdir -p "$root/etc/prometheus"
  # Scrapes itself until a configuration is mounted over it.
  printf 'scrape_configs:\n  - job_name: prometheus\n    static_configs:\n      - targets: ["127.0.0.1:9090"]\n' \
    >"$root/etc/prometheus/prometheus.yml"
  version=$("$binary" --version 2>&1 | awk 'NR == 1 { print $3 }')
  name=prometheus
  own_licenses=()
  revision=$(dpkg-query -W -f='${Version}' prometheus)
  source=https://salsa.debian.org/go-team/packages/prometheus
}

"${kind}_rootfs"
[ -n "$version" ] || { echo "image: $binary did not report its version" >&2; exit 1; }
licenses=$(rootfs_licenses "${own_licenses[@]}") || exit 1
# The source label only as a URL (without credentials), else none.
source=$(printf '%s' "$source" | sed -E 's|^([a-z+]+://)[^/@]*@|\1|')
labels=()
[[ "$source" =~ ^[a-z+]+:// ]] && labels+=(--label "org.opencontainers.image.source=$source")
rootfs_finish "$root"
# A tag takes letters, digits, _ . and -.
tag=${tag:-localhost/$name:$(echo "$version" | tr -c 'A-Za-z0-9_.\n-' '_')}
cp "$top/deploy/image/$kind.Containerfile" "$context/Containerfile"
podman build --quiet --layers=false --tag "$tag" \
  --build-arg VERSION="$version" --build-arg REVISION="$revision" "${labels[@]}" \
  --build-arg LICENSES="$licenses" --build-arg CREATED="$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  -f "$context/Containerfile" "$context" >/dev/null
size=$(podman image inspect --format '{{.Size}}' "$tag")
echo "image: $tag"
awk -v s="$size" 'BEGIN { printf "image size: %d bytes (%.1f MiB) uncompressed\n", s, s / 1048576 }'
