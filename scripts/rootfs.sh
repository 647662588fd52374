# shellcheck shell=bash
# Sourced by scripts/image.sh: assembles the root file system of a FROM-scratch
# image from files of this host's Debian packages. Each function takes the
# root directory first. Debian's merged /usr is kept: /lib and /lib64 are links
# into /usr, so the interpreter a program names (/lib64/ld-linux-x86-64.so.2)
# resolves.
rootfs_packages=()

rootfs_init() {
  mkdir -p "$1"/{etc,usr/bin,usr/lib/x86_64-linux-gnu,usr/lib64,usr/share/doc}
  ln -s usr/lib "$1/lib"
  ln -s usr/lib64 "$1/lib64"
  printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$1/etc/nsswitch.conf"
}

# The Debian package a file belongs to, under any of the names merged /usr
# gives it.
rootfs_debian_package() {
  local f=$1 p
  for p in "$f" "/usr${f#/usr}" "${f#/usr}" "$(realpath "$f")" "$(realpath "$f" | sed 's|^/usr||')"; do
    dpkg-query -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  echo "image: $f belongs to no Debian package" >&2
  return 1
}

# rootfs_add_libraries ROOT ELF...: the shared libraries the files load, as
# the dynamic linker resolves them here, and the interpreter of the first.
rootfs_add_libraries() {
  local root=$1 lib interp
  shift
  while read -r lib; do
    rootfs_packages+=("$(rootfs_debian_package "$lib")") || return 1
    install -m 0644 "$(realpath "$lib")" "$root/usr/lib/x86_64-linux-gnu/$(basename "$lib")"
  done < <(ldd "$@" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u)
  interp=$(readelf -p .interp "$1" | awk '/\]/ { print $NF }')
  [ -n "$interp" ] || { echo "image: $1 names no interpreter" >&2; return 1; }
  rootfs_packages+=("$(rootfs_debian_package "$interp")") || return 1
  install -m 0755 "$(realpath "$interp")" "$root/usr/lib/x86_64-linux-gnu/$(basename "$interp")"
  ln -sf ../lib/x86_64-linux-gnu/"$(basename "$interp")" "$root/usr/lib64/$(basename "$interp")"
}

# rootfs_add_account ROOT NAME ID HOME: passwd and group entries, numeric so
# that Kubernetes' runAsNonRoot can check them.
rootfs_add_account() {
  [ -f "$1/etc/passwd" ] || printf 'root:x:0:0:root:/root:/sbin/nologin\n' >"$1/etc/passwd"
  [ -f "$1/etc/group" ] || printf 'root:x:0:\n' >"$1/etc/group"
  printf '%s:x:%s:%s:%s:%s:/sbin/nologin\n' "$2" "$3" "$3" "$2" "$4" >>"$1/etc/passwd"
  printf '%s:x:%s:\n' "$2" "$3" >>"$1/etc/group"
}

# CA certificates where OpenSSL and Go look by default.
rootfs_add_ca_certificates() {
  mkdir -p "$1/etc/ssl/certs" "$1/usr/lib/ssl"
  install -m 0644 /etc/ssl/certs/ca-certificates.crt "$1/etc/ssl/certs/ca-certificates.crt"
  ln -s /etc/ssl/certs/ca-certificates.crt "$1/usr/lib/ssl/cert.pem"
  ln -s /etc/ssl/certs "$1/usr/lib/ssl/certs"
  rootfs_packages+=(ca-certificates)
}

# rootfs_licenses [LICENCE...]: the given licences and those of the packages
# the files came from, as one SPDX expression; a package not named here fails
# the build rather than go unstated.
rootfs_licenses() {
  local pkg
  { [ $# = 0 ] || printf '%s\n' "$@"
  for pkg in $(printf '%s\n' "${rootfs_packages[@]}" | sed 's/:.*//' | sort -u); do
    case "$pkg" in
      libc6) echo LGPL-2.1-or-later ;;
      libstdc++6 | libgcc-s1 | libstdc++-*-dev | libgcc-*-dev) echo "GPL-3.0-or-later WITH GCC-exception-3.1" ;;
      libssl3 | openssl) echo Apache-2.0 ;;
      libprotobuf-lite* | libprotobuf-dev) echo BSD-3-Clause ;;
      libsnappy*) echo BSD-3-Clause ;;
      zlib1g | zlib1g-dev) echo Zlib ;;
      libyaml-cpp*) echo MIT ;;
      libmimalloc*) echo MIT ;;
      ca-certificates) echo "MPL-2.0" ;;
      prometheus) echo Apache-2.0 ;;
      *) echo "image: no licence known for Debian package $pkg (scripts/rootfs.sh)" >&2; return 1 ;;
    esac
  done; } | sort -u | awk '{ printf "%s%s", (NR > 1 ? " AND " : ""), $0 } END { print "" }'
}

# rootfs_finish ROOT: the copyright file of every package a file came from,
# and permissions that let any user read everything.
rootfs_finish() {
  local pkg
  for pkg in $(printf '%s\n' "${rootfs_packages[@]}" | sed 's/:.*//' | sort -u); do
    mkdir -p "$1/usr/share/doc/$pkg"
    install -m 0644 "/usr/share/doc/$pkg/copyright" "$1/usr/share/doc/$pkg/copyright"
  done
  chmod -R u+rwX,go+rX,go-w "$1"
}
