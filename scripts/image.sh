#!/usr/bin/env bash
# Builds the OCI image of zel-request-signer with podman, from this build and
# the host's Debian packages only (FROM scratch, no registry):
#   scripts/image.sh [--binary FILE] [--fips-module FILE] [--tag NAME]
# Without --binary it builds the release program (scripts/build.sh release);
# without --fips-module it uses the provider scripts/fips-provider.sh builds.
# The default tag is localhost/zel-request-signer:<the program's version>.
# Prints the tag and the image's uncompressed size.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary=
module=
tag=
while (($#)); do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --fips-module) module=$2; shift 2 ;;
    --tag) tag=$2; shift 2 ;;
    *) echo "usage: $0 [--binary FILE] [--fips-module FILE] [--tag NAME]" >&2; exit 2 ;;
  esac
done

command -v podman >/dev/null || { echo "image: podman is missing (scripts/setup.sh installs it)" >&2; exit 1; }
if [ -z "$module" ]; then
  ZRS_FORCE_LOCAL_FIPS=1 "$top/scripts/fips-provider.sh" >/dev/null
  module=$top/.fips/fips.so
fi
if [ -z "$binary" ]; then
  "$top/scripts/build.sh" release zel-request-signer
  binary=$top/build/zel-request-signer
fi
binary=$(realpath "$binary")
module=$(realpath "$module")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=podman-conf.sh
. "$top/scripts/podman-conf.sh" "$work"

# The program reports its own version; it runs only with a FIPS provider, so
# ask it with the one going into the image.
cat >"$work/version.cnf" <<CNF
openssl_conf = openssl_init
.include $work/version-fipsmodule.cnf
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
openssl fipsinstall -module "$module" -out "$work/version-fipsmodule.cnf" >/dev/null 2>&1
version=$(OPENSSL_CONF="$work/version.cnf" OPENSSL_MODULES=$(dirname "$module") "$binary" --version | awk '{ print $NF }')
[ -n "$version" ] || { echo "image: $binary did not report its version" >&2; exit 1; }
tag=${tag:-localhost/zel-request-signer:$version}

root=$work/context/rootfs
mkdir -p "$root"/{etc/zel-request-signer,usr/bin,usr/lib/x86_64-linux-gnu,usr/lib64,usr/lib/ssl} \
  "$root/usr/lib/zel-request-signer/ossl-modules" "$root/etc/ssl/certs" "$root/usr/share/doc" "$work/context/state"
# Debian's merged /usr: the program's interpreter is /lib64/ld-linux-x86-64.so.2.
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"

strip --strip-unneeded -o "$root/usr/bin/zel-request-signer" "$binary"
install -m 0644 "$module" "$root/usr/lib/zel-request-signer/ossl-modules/fips.so"

# The shared libraries the program and the provider load, as the dynamic
# linker resolves them here; each must belong to a Debian package, whose
# copyright file goes along.
debian_package() {
  local f=$1 p
  for p in "$f" "/usr${f#/usr}" "${f#/usr}" "$(realpath "$f")" "$(realpath "$f" | sed 's|^/usr||')"; do
    dpkg-query -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  return 1
}
packages=()
while read -r lib; do
  pkg=$(debian_package "$lib") || { echo "image: $lib belongs to no Debian package" >&2; exit 1; }
  packages+=("$pkg")
  install -m 0644 "$(realpath "$lib")" "$root/usr/lib/x86_64-linux-gnu/$(basename "$lib")"
done < <(ldd "$binary" "$module" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u)
interp=$(readelf -p .interp "$binary" | awk '/\]/ { print $NF }')
[ -n "$interp" ] || { echo "image: no interpreter in $binary" >&2; exit 1; }
pkg=$(debian_package "$interp") || { echo "image: $interp belongs to no Debian package" >&2; exit 1; }
packages+=("$pkg")
install -m 0755 "$(realpath "$interp")" "$root/usr/lib/x86_64-linux-gnu/$(basename "$interp")"
ln -s ../lib/x86_64-linux-gnu/"$(basename "$interp")" "$root/usr/lib64/$(basename "$interp")"

# CA certificates for https endpoints, where OpenSSL looks by default.
packages+=(ca-certificates)
install -m 0644 /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
ln -s /etc/ssl/certs/ca-certificates.crt "$root/usr/lib/ssl/cert.pem"
ln -s /etc/ssl/certs "$root/usr/lib/ssl/certs"

for pkg in $(printf '%s\n' "${packages[@]}" | sed 's/:.*//' | sort -u); do
  mkdir -p "$root/usr/share/doc/$pkg"
  install -m 0644 "/usr/share/doc/$pkg/copyright" "$root/usr/share/doc/$pkg/copyright"
done
mkdir -p "$root/usr/share/doc/zel-request-signer"
install -m 0644 "$top/README.md" "$top/packaging/debian/copyright" "$root/usr/share/doc/zel-request-signer/"

# The provider's checksum and self-test record, made now for the module in
# the image; the OpenSSL configuration the image's environment names.
openssl fipsinstall -module "$root/usr/lib/zel-request-signer/ossl-modules/fips.so" \
  -out "$root/usr/lib/zel-request-signer/fipsmodule.cnf" >/dev/null 2>&1 ||
  { echo "image: openssl fipsinstall failed" >&2; exit 1; }
cat >"$root/usr/lib/zel-request-signer/openssl.cnf" <<'CNF'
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

install -m 0644 "$top/deploy/image/config.yaml" "$root/etc/zel-request-signer/config.yaml"
# A numeric account: Kubernetes' runAsNonRoot checks the number.
cat >"$root/etc/passwd" <<'PW'
root:x:0:0:root:/root:/sbin/nologin
zel-request-signer:x:10001:10001:zel-request-signer:/var/lib/zel-request-signer:/sbin/nologin
PW
cat >"$root/etc/group" <<'GR'
root:x:0:
zel-request-signer:x:10001:
GR
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
chmod -R u+rwX,go+rX,go-w "$root"
cp "$top/deploy/image/Containerfile" "$work/context/Containerfile"

revision=$(git -C "$top" rev-parse HEAD 2>/dev/null || echo unknown)
source=${ZRS_IMAGE_SOURCE:-$(git -C "$top" remote get-url origin 2>/dev/null || echo "zel-request-signer sources, commit $revision")}
podman build --quiet --layers=false --tag "$tag" \
  --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg SOURCE="$source" \
  --build-arg CREATED="$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  -f "$work/context/Containerfile" "$work/context" >/dev/null
size=$(podman image inspect --format '{{.Size}}' "$tag")
echo "image: $tag"
awk -v s="$size" 'BEGIN { printf "image size: %d bytes (%.1f MiB) uncompressed\n", s, s / 1048576 }'
