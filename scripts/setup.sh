#!/usr/bin/env bash
# Installs what the build and the tests need, then makes sure an OpenSSL FIPS
# provider is available (not with --packages). Idempotent: a second run only
# checks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  build-essential cmake pkg-config clang-format clang-tidy
  libssl-dev openssl libboost-dev libcurl4-openssl-dev libyaml-cpp-dev
  libprotobuf-dev protobuf-compiler libsnappy-dev zlib1g-dev libmimalloc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 curl ca-certificates dpkg-dev
  binutils passwd systemd
  clang libclang-rt-14-dev
  # The release link lays out functions by a list, which GNU ld cannot.
  lld
  prometheus
  # The container image and the Kubernetes manifests played by podman
  # (runc; catatonit runs a pod's infra container; python3-yaml for the tests).
  podman runc catatonit python3-yaml
)
# kubectl renders the Kubernetes manifests (kubectl kustomize); one already
# installed from elsewhere does, and Debian's would collide with its files.
command -v kubectl >/dev/null || packages+=(kubernetes-client)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# scripts/test.sh builds the provider beside its first compile instead.
[ "${1:-}" = --packages ] || "$here/fips-provider.sh"
