#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it: file list, declared
# dependencies, conffiles, maintainer scripts, and (as root) what installing,
# upgrading, removing and purging do in a throw-away root (dpkg --root with
# chrootless scripts), never touching this machine's users or services.
# usage: package_test.sh SOURCE_DIR BUILD_DIR CMAKE CPACK ZRS_VERSION
# Exit 77 (skipped) without dpkg, or when not root (after the static checks).
set -euo pipefail
src=$1
build=$2
cmake=$3
cpack=$4
version_text=${5:-}
name=zel-request-signer

for tool in dpkg dpkg-deb dpkg-shlibdeps objdump; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found; the Debian package was not built"
    exit 77
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}
ok() { echo "ok: $*"; }

# --- cmake --install under a prefix: the same three files and nothing else --
"$cmake" --install "$build" --prefix "$tmp/inst" >/dev/null
(cd "$tmp/inst" && find . -type f -printf '%m %p\n' | sort) >"$tmp/installed"
printf '%s\n' "644 ./etc/$name/config.yaml" "644 ./lib/systemd/system/$name.service" "755 ./bin/$name" |
  sort >"$tmp/expected-installed"
if diff -u "$tmp/expected-installed" "$tmp/installed"; then ok "cmake --install layout"; else bad "cmake --install layout"; fi

"$cpack" -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"
  echo "FAIL: cpack"
  exit 1
}
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: expected one package, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}

# --- name and version -------------------------------------------------------
[ -n "$version_text" ] || version_text=0.1.0-SNAPSHOT
expected_version=$(printf '%s' "$version_text" | sed 's/[^A-Za-z0-9.+~]/~/g')
version=$(dpkg-deb -f "$deb" Version)
[ "$version" = "$expected_version" ] && ok "version $version (from $version_text)" ||
  bad "version '$version', expected '$expected_version'"
[ "$(basename "$deb")" = "${name}_${version}_amd64.deb" ] && ok "file name $(basename "$deb")" ||
  bad "file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || bad "package name"
dpkg-deb -f "$deb" Description | grep -q "refuses to start unless OpenSSL runs in FIPS mode" &&
  ok "description states the FIPS requirement" || bad "description does not state the FIPS requirement"

# --- contents: exactly these files (CPack adds no documentation here) --------
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$tmp/files"
sed 's/^/  /' "$tmp/files"
cat >"$tmp/expected-files" <<LIST
-rw-r--r-- root/root ./etc/$name/config.yaml
-rw-r--r-- root/root ./usr/lib/systemd/system/$name.service
-rwxr-xr-x root/root ./usr/bin/$name
LIST
sort -o "$tmp/expected-files" "$tmp/expected-files"
if diff -u "$tmp/expected-files" "$tmp/files"; then ok "content list"; else bad "content list"; fi

dpkg-deb -x "$deb" "$tmp/x"
cmp -s "$tmp/x/etc/$name/config.yaml" "$src/packaging/config.yaml" || bad "config.yaml differs from packaging/config.yaml"
cmp -s "$tmp/x/usr/lib/systemd/system/$name.service" "$src/packaging/$name.service" || bad "unit differs from the source"

# --- dependencies: the fixed ones, and the owner of every library the packaged
# program needs (so a lost shlibdeps run shows) ------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
echo "  Depends: $depends"
has_dep() { echo ", $depends," | grep -Eq "[, ]$1[ ,(]"; }
for p in libc6 libstdc\\+\\+6 libssl3 libcurl4 'libyaml-cpp[0-9.]*' zlib1g passwd; do
  has_dep "$p" || bad "Depends lacks $p"
done
for lib in $(objdump -p "$tmp/x/usr/bin/$name" | awk '$1 == "NEEDED" { print $2 }'); do
  owner=$(dpkg -S "*/$lib" 2>/dev/null | awk -F: 'NR == 1 { print $1 }')
  if [ -z "$owner" ]; then
    bad "no installed package provides $lib"
  elif has_dep "$(printf '%s' "$owner" | sed 's/[+.]/\\&/g')"; then
    ok "needs $lib: depends on $owner"
  else
    bad "needs $lib but Depends lacks $owner"
  fi
done

# --- control files -----------------------------------------------------------
dpkg-deb -e "$deb" "$tmp/ctl"
[ "$(cat "$tmp/ctl/conffiles")" = "/etc/$name/config.yaml" ] && ok "conffiles" || bad "conffiles: $(cat "$tmp/ctl/conffiles")"
for s in postinst prerm postrm; do
  [ -x "$tmp/ctl/$s" ] || bad "$s missing or not executable"
  sh -n "$tmp/ctl/$s" || bad "$s: syntax"
done

# --- the packaged program starts on the shipped configuration ---------------
# As the unit runs it: the key and the endpoint from the environment, the
# token validity file in the working directory; /metrics must answer.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$tmp/wd"
(
  cd "$tmp/wd"
  ENDPOINT=http://127.0.0.1:9/push PORT=$port ZEL_ACCESS_KEY_ID=AKIDPACKAGETEST ZEL_SIGN_ALGORITHM=ed25519 \
    ZEL_PRIVATE_KEY=$(head -c 32 /dev/urandom | base64) \
    exec "$tmp/x/usr/bin/$name" --config "$tmp/x/etc/$name/config.yaml"
) >"$tmp/run.log" 2>&1 &
pid=$!
answered=
for _ in $(seq 100); do
  if curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/metrics" 2>/dev/null | grep -q '^200$'; then
    answered=yes
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
if [ -n "$answered" ] && [ -s "$tmp/wd/token_exp" ]; then
  ok "packaged program serves /metrics on the shipped configuration"
else
  head -c 2000 "$tmp/run.log"
  bad "packaged program did not serve /metrics (or wrote no token_exp in its working directory)"
fi

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: not root; install, upgrade and purge in a throw-away root not checked"
  [ $fail = 0 ] && exit 77 || exit 1
fi

# --- install into a throw-away root ------------------------------------------
root=$tmp/root
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"

host_accounts() { cat /etc/passwd /etc/group | sha256sum; }
host_before=$(host_accounts)
# The root has no libraries installed, hence --force-depends.
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --force-unsafe-io "$@" </dev/null; }

if ! dpkg_root -i "$deb" >"$tmp/dpkg.log" 2>&1; then
  cat "$tmp/dpkg.log"
  echo "FAIL: dpkg --root -i"
  exit 1
fi

entry=$(awk -F: -v n="$name" '$1 == n' "$root/etc/passwd")
IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
group_gid=$(awk -F: -v n="$name" '$1 == n { print $3 }' "$root/etc/group")
if [ -n "$entry" ] && [ "$uid" -lt 1000 ] && [ "$uid" -gt 0 ] && [ "$gid" = "$group_gid" ] &&
  [ "$home" = "/var/lib/$name" ] && [ "$shell" = /usr/sbin/nologin ]; then
  ok "system account $entry"
else
  bad "account: '$entry' (group gid '$group_gid')"
fi
for d in "/var/lib/$name" "/var/log/$name"; do
  got=$(stat -c '%u:%g %a' "$root$d" 2>/dev/null || echo missing)
  [ "$got" = "$uid:$gid 750" ] && ok "$d $got" || bad "$d is '$got', expected '$uid:$gid 750'"
done
[ -x "$root/usr/bin/$name" ] && [ -f "$root/etc/$name/config.yaml" ] &&
  [ -f "$root/usr/lib/systemd/system/$name.service" ] || bad "installed files missing"
[ "$(host_accounts)" = "$host_before" ] && ok "this machine's accounts untouched" || bad "this machine's /etc/passwd or /etc/group changed"

# --- upgrade: an edited configuration stays, a loose credentials file is closed
echo "endpoint: https://edited.example.test/push" >>"$root/etc/$name/config.yaml"
printf 'ZEL_ACCESS_KEY_ID=AKID\n' >"$root/etc/$name/credentials.env"
chmod 0644 "$root/etc/$name/credentials.env"
dpkg-deb -R "$deb" "$tmp/next"
sed -i "s/^Version: .*/Version: ${version}+1/" "$tmp/next/DEBIAN/control"
dpkg-deb -b "$tmp/next" "$tmp/next.deb" >/dev/null
if ! dpkg_root -i "$tmp/next.deb" >"$tmp/dpkg.log" 2>&1; then
  cat "$tmp/dpkg.log"
  bad "dpkg --root -i (upgrade)"
fi
grep -q "edited.example.test" "$root/etc/$name/config.yaml" && ok "edited configuration kept on upgrade" ||
  bad "edited configuration lost on upgrade"
ls "$root/etc/$name/" | grep -q 'dpkg-' && bad "upgrade left $(ls "$root/etc/$name/")" || true
[ "$(grep -c "^$name:" "$root/etc/passwd")" = 1 ] || bad "upgrade made a second account"
[ "$(stat -c %a "$root/etc/$name/credentials.env")" = 600 ] && ok "credentials.env closed to mode 600" ||
  bad "credentials.env left mode $(stat -c %a "$root/etc/$name/credentials.env")"
[ "$(stat -c '%u:%g %a' "$root/var/lib/$name")" = "$uid:$gid 750" ] || bad "state directory changed on upgrade"

# --- remove keeps configuration and state; purge clears them -----------------
echo 1700000000 >"$root/var/lib/$name/token_exp"
dpkg_root -r "$name" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; bad "dpkg --root -r"; }
[ ! -e "$root/usr/bin/$name" ] && [ -f "$root/etc/$name/config.yaml" ] && [ -f "$root/var/lib/$name/token_exp" ] &&
  ok "remove keeps configuration and state" || bad "remove"
dpkg_root --purge "$name" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; bad "dpkg --root --purge"; }
left=$(cd "$root" && ls -d "etc/$name" "var/lib/$name" "var/log/$name" "usr/lib/systemd/system/$name.service" 2>/dev/null || true)
[ -z "$left" ] && ok "purge clears configuration, credentials, state and logs" || bad "purge left: $left"
[ "$(host_accounts)" = "$host_before" ] || bad "this machine's accounts changed"
exit $fail
