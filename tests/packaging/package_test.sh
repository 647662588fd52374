#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it: file list, declared
# dependencies, conffiles, maintainer scripts, and (as root) what installing,
# upgrading, removing and purging do in a throw-away root (dpkg --root with
# chrootless scripts), never touching this machine's users or services. In
# that root the program runs on the package's own FIPS provider and OpenSSL
# configuration and gets a signed request through to a local endpoint.
# usage: package_test.sh SOURCE_DIR BUILD_DIR CMAKE CPACK ZRS_VERSION FIPS_MODULE DEMO_ENDPOINT
# Exit 77 (skipped) without dpkg, or when not root (after the static checks).
set -euo pipefail
src=$1
build=$2
cmake=$3
cpack=$4
version_text=${5:-}
fips_module=$6
demo_endpoint=$7
name=zel-request-signer

for tool in dpkg dpkg-deb dpkg-shlibdeps objdump; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found; the Debian package was not built"
    exit 77
  fi
done

# shellcheck source=../support/shell.sh
. "$src/tests/support/shell.sh"
# wait_for FILE TEXT: up to 15 s for TEXT to show in FILE.
wait_for() { wait_until 15 grep -qs "$2" "$1"; }

# The package carries the FIPS provider built from Debian's OpenSSL source;
# one already built in .fips/ from the same source is used as it is.
if [ "$fips_module" = "$src/.fips/fips.so" ]; then
  ZRS_FORCE_LOCAL_FIPS=1 "$src/scripts/fips-provider.sh" >"$tmp/fips.log" 2>&1 || {
    cat "$tmp/fips.log"
    echo "FAIL: no FIPS provider to package"
    exit 1
  }
fi

# The Debian packages whose libraries the build linked into the program (none
# when it links them shared): their copyright files ship with it.
embedded=()
if [ -f "$build/embedded-packages" ]; then
  mapfile -t embedded < <(awk '{ print $1 }' "$build/embedded-packages")
fi
notices=()
for pkg in "${embedded[@]}"; do notices+=("share/doc/$name/copyright.d/$pkg"); done
[ ${#embedded[@]} -eq 0 ] || notices+=("share/doc/$name/linked-in")

# --- cmake --install under a prefix: the same files and nothing else ---------
"$cmake" --install "$build" --prefix "$tmp/inst" >/dev/null
(cd "$tmp/inst" && find . -type f -printf '%m %p\n' | sort) >"$tmp/installed"
printf '%s\n' "644 ./etc/$name/config.yaml" "644 ./lib/systemd/system/$name.service" "755 ./bin/$name" \
  "644 ./lib/$name/ossl-modules/fips.so" "644 ./share/doc/$name/README.md" "644 ./share/doc/$name/copyright" \
  "644 ./share/doc/$name/changelog.gz" ${notices[@]+"${notices[@]/#/644 ./}"} |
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
description=$(dpkg-deb -f "$deb" Description)
grep -q "refuses to start unless OpenSSL runs in FIPS mode" <<<"$description" &&
  ok "description states the FIPS requirement" || bad "description does not state the FIPS requirement"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
if printf '%s' "$maintainer" | grep -Eq '^[^<>]*[^ <>] <[^@<> ]+@[^<> ]+>$' && [ "${maintainer#*root@}" = "$maintainer" ]; then
  ok "Maintainer: $maintainer"
else
  bad "Maintainer '$maintainer' is not a named address"
fi

# --- contents: exactly these files --------------------------------------------
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$tmp/files"
sed 's/^/  /' "$tmp/files"
cat >"$tmp/expected-files" <<LIST
-rw-r--r-- root/root ./etc/$name/config.yaml
-rw-r--r-- root/root ./usr/lib/systemd/system/$name.service
-rwxr-xr-x root/root ./usr/bin/$name
-rw-r--r-- root/root ./usr/lib/$name/ossl-modules/fips.so
-rw-r--r-- root/root ./usr/share/doc/$name/README.md
-rw-r--r-- root/root ./usr/share/doc/$name/copyright
-rw-r--r-- root/root ./usr/share/doc/$name/changelog.gz
LIST
for notice in ${notices[@]+"${notices[@]}"}; do echo "-rw-r--r-- root/root ./usr/$notice"; done >>"$tmp/expected-files"
sort -o "$tmp/expected-files" "$tmp/expected-files"
if diff -u "$tmp/expected-files" "$tmp/files"; then ok "content list"; else bad "content list"; fi

dpkg-deb -x "$deb" "$tmp/x"
cmp -s "$tmp/x/etc/$name/config.yaml" "$src/packaging/config.yaml" || bad "config.yaml differs from packaging/config.yaml"
cmp -s "$tmp/x/usr/lib/systemd/system/$name.service" "$src/packaging/$name.service" || bad "unit differs from the source"
cmp -s "$tmp/x/usr/lib/$name/ossl-modules/fips.so" "$fips_module" && ok "ships the FIPS provider $fips_module as built" ||
  bad "fips.so differs from $fips_module"
cmp -s "$tmp/x/usr/share/doc/$name/README.md" "$src/README.md" || bad "README.md differs from the source"
# A native package's changelog: this version, the package's maintainer, and
# gzip without a time stamp (bytes 4 to 7 of the header are zero).
changelog=$(gzip -dc "$tmp/x/usr/share/doc/$name/changelog.gz" 2>/dev/null || true)
if [ "$(printf '%s\n' "$changelog" | dpkg-parsechangelog -l - -S Version 2>/dev/null)" = "$version" ] &&
  [ "$(printf '%s\n' "$changelog" | dpkg-parsechangelog -l - -S Maintainer 2>/dev/null)" = "$maintainer" ] &&
  [ "$(od -An -tx1 -j4 -N4 "$tmp/x/usr/share/doc/$name/changelog.gz" | tr -d ' ')" = 00000000 ]; then
  ok "changelog.gz: $version by $maintainer"
else
  printf '%s\n' "$changelog"
  bad "changelog.gz does not parse, or names another version or maintainer, or has a time stamp"
fi

# --- dependencies: the fixed ones, and the owner of every library the packaged
# program needs (so a lost shlibdeps run shows) ------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
echo "  Depends: $depends"
has_dep() { echo ", $depends," | grep -Eq "[, ]$1[ ,(]"; }
if [ ${#embedded[@]} -gt 0 ]; then
  # Linked in: no package of theirs is needed, and each one's notice ships.
  for p in libc6 libssl3 passwd openssl; do
    has_dep "$p" || bad "Depends lacks $p"
  done
  for p in 'libstdc\+\+6' 'libyaml-cpp[0-9.]*' zlib1g 'libprotobuf-lite[0-9]*' 'libsnappy[0-9a-z]*'; do
    ! has_dep "$p" || bad "Depends names $p, whose library is linked in"
  done
  for pkg in "${embedded[@]}"; do
    cmp -s "$tmp/x/usr/share/doc/$name/copyright.d/$pkg" "/usr/share/doc/$pkg/copyright" ||
      bad "copyright.d/$pkg is not the copyright file of $pkg"
    # Which version is inside, for whoever has to rebuild after a fix to it.
    grep -Fqx "$pkg $(dpkg-query -W -f='${Version}' "$pkg")" "$tmp/x/usr/share/doc/$name/linked-in" ||
      bad "linked-in does not give $pkg with its version"
  done
  for p in 'libstdc\+\+-' 'libgcc-' libyaml-cpp libprotobuf libsnappy zlib1g; do
    printf '%s\n' "${embedded[@]}" | grep -Eq "^$p" || bad "the linked-in packages '${embedded[*]}' lack $p"
  done
  ok "linked-in libraries: ${embedded[*]}, each with its notice"
else
  for p in libc6 libstdc\\+\\+6 libssl3 'libyaml-cpp[0-9.]*' zlib1g 'libprotobuf-lite[0-9]*' 'libsnappy[0-9a-z]*' \
    passwd openssl; do
    has_dep "$p" || bad "Depends lacks $p"
  done
fi
# The outbound client and the readiness notice are the program's own: libcurl,
# libsystemd and what they drag in stay out of the process.
! has_dep 'libcurl[0-9]*' || bad "Depends names libcurl"
! has_dep 'libsystemd[0-9]*' || bad "Depends names libsystemd"
ok "no libcurl or libsystemd dependency"
for lib in $(objdump -p "$tmp/x/usr/bin/$name" | awk '$1 == "NEEDED" { print $2 }'); do
  # The package of this architecture's copy (libc6-i386 ships /lib32 twins).
  owner=$(dpkg -S "*/$lib" 2>/dev/null | grep -E "/($(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu))/" |
    awk -F: 'NR == 1 { print $1 }')
  [ -n "$owner" ] || owner=$(dpkg -S "*/$lib" 2>/dev/null | awk -F: 'NR == 1 { print $1 }')
  if [ -z "$owner" ]; then
    bad "no installed package provides $lib"
  elif has_dep "$(printf '%s' "$owner" | sed 's/[+.]/\\&/g')"; then
    ok "needs $lib: depends on $owner"
  else
    bad "needs $lib but Depends lacks $owner"
  fi
done
# With its libraries linked in, the program loads only these: each other
# library would cost its resident pages in every process.
if [ ${#embedded[@]} -gt 0 ]; then
  needed=$(objdump -p "$tmp/x/usr/bin/$name" | awk '$1 == "NEEDED" { print $2 }' | LC_ALL=C sort | tr '\n' ' ')
  [ "$needed" = "ld-linux-x86-64.so.2 libc.so.6 libcrypto.so.3 libmimalloc.so.2 libssl.so.3 " ] &&
    ok "loads only glibc, OpenSSL and mimalloc" || bad "loads $needed"
fi

# --- control files -----------------------------------------------------------
dpkg-deb -e "$deb" "$tmp/ctl"
[ "$(cat "$tmp/ctl/conffiles")" = "/etc/$name/config.yaml" ] && ok "conffiles" || bad "conffiles: $(cat "$tmp/ctl/conffiles")"
for s in postinst prerm postrm; do
  [ -x "$tmp/ctl/$s" ] || bad "$s missing or not executable"
  sh -n "$tmp/ctl/$s" || bad "$s: syntax"
done

# --- the packaged program starts on the shipped configuration ---------------
# As the unit runs it: the key and the endpoint from the environment, the
# token validity file in the working directory, systemd's notification socket.
# It says READY=1 only once its listener is bound (so /metrics answers at
# once), and never when it cannot listen.
# notify_socket PATH LOG: receives notifications on PATH into LOG for 20 s.
notify_socket() {
  python3 - "$1" "$2" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
end = time.monotonic() + 20
with open(sys.argv[2], "a", buffering=1) as log:
    print("bound", file=log)
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            print(s.recv(4096).decode(), file=log)
        except socket.timeout:
            break
PY
  pids+=($!)
  wait_for "$2" bound || bad "no notification socket at $1"
}
run_packaged() {  # run_packaged PORT NOTIFY_SOCKET LOG
  (
    cd "$tmp/wd"
    NOTIFY_SOCKET=$2 ENDPOINT=http://127.0.0.1:9/push PORT=$1 ZEL_ACCESS_KEY_ID=AKIDPACKAGETEST \
      ZEL_SIGN_ALGORITHM=ed25519 ZEL_PRIVATE_KEY=$(head -c 32 /dev/urandom | base64) \
      exec "$tmp/x/usr/bin/$name" --config "$tmp/x/etc/$name/config.yaml"
  ) >"$3" 2>&1 &
}
port=$(free_port)
mkdir -p "$tmp/wd"
notify_socket "$tmp/notify1" "$tmp/notify1.log"
run_packaged "$port" "$tmp/notify1" "$tmp/run.log"
pid=$!
pids+=("$pid")
if wait_for "$tmp/notify1.log" '^READY=1$'; then
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/metrics" 2>/dev/null || true)
  if [ "$status" = 200 ] && [ -s "$tmp/wd/token_exp" ]; then
    ok "packaged program notifies READY=1 and serves /metrics on the shipped configuration"
  else
    bad "after READY=1, /metrics answered '$status' (or no token_exp in the working directory)"
  fi
else
  head -c 2000 "$tmp/run.log"
  bad "packaged program sent no READY=1"
fi
# A second one on the same port cannot listen: it ends with status 1 and is
# never ready.
notify_socket "$tmp/notify2" "$tmp/notify2.log"
run_packaged "$port" "$tmp/notify2" "$tmp/run2.log"
second=$!
pids+=("$second")
for _ in $(seq 150); do
  kill -0 "$second" 2>/dev/null || break
  sleep 0.1
done
kill "$second" 2>/dev/null || true
status=0
wait "$second" 2>/dev/null || status=$?
if [ "$status" = 1 ] && ! grep -q READY "$tmp/notify2.log"; then
  ok "a program that cannot listen exits 1 without READY=1"
else
  head -c 2000 "$tmp/run2.log"
  bad "on a taken port: exit status $status, notifications: $(grep -v bound "$tmp/notify2.log" | tr '\n' ' ')"
fi
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

# Without a FIPS provider it refuses, and says what to do.
printf 'openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n[provider_sect]\ndefault = default_sect\n[default_sect]\nactivate = 1\n' >"$tmp/nofips.cnf"
status=0
OPENSSL_CONF=$tmp/nofips.cnf timeout 20 "$tmp/x/usr/bin/$name" --version >"$tmp/refusal.out" 2>"$tmp/refusal.err" || status=$?
section=$(sed -n 's/^### \(FIPS provider\)$/\1/p' "$src/README.md")
if [ "$status" = 2 ] && head -n 1 "$tmp/refusal.err" | grep -q '^FIPS mode is required but not available' &&
  grep -q 'OPENSSL_CONF' "$tmp/refusal.err" && [ -n "$section" ] && grep -qF "\"$section\" in the README" "$tmp/refusal.err"; then
  ok "without FIPS: exit 2, naming OPENSSL_CONF and the README section \"$section\""
else
  cat "$tmp/refusal.err"
  bad "without FIPS: exit status $status; the text must name OPENSSL_CONF and the README section 'FIPS provider'"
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

# --- the package's FIPS provider, set up by postinst, carries a signed request
# postinst ran fipsinstall on the installed module and wrote the service's
# OpenSSL configuration, which names files by their paths on the host it is
# installed on; here those paths are moved into the throw-away root.
conf_dir=$root/etc/$name
modules=$root/usr/lib/$name/ossl-modules
if [ -f "$conf_dir/fipsmodule.cnf" ] && grep -q '^install-status = INSTALL_SELF_TEST_KATS_RUN' "$conf_dir/fipsmodule.cnf" &&
  grep -qx ".include /etc/$name/fipsmodule.cnf" "$conf_dir/openssl.cnf" &&
  grep -qx 'default_properties = fips=yes' "$conf_dir/openssl.cnf" &&
  [ "$(stat -c '%U %a' "$conf_dir/openssl.cnf" "$conf_dir/fipsmodule.cnf" | sort -u)" = "root 644" ]; then
  ok "postinst ran fipsinstall and wrote /etc/$name/openssl.cnf"
else
  ls -l "$conf_dir"
  bad "postinst did not set up the FIPS provider in /etc/$name"
fi
sed "s#^\.include /etc/#.include $root/etc/#" "$conf_dir/openssl.cnf" >"$tmp/root-openssl.cnf"
in_root_fips() { OPENSSL_CONF=$tmp/root-openssl.cnf OPENSSL_MODULES=$modules "$@"; }
mkdir -p "$tmp/ping"
openssl genpkey -algorithm ed25519 -out "$tmp/ping/key.pem" 2>/dev/null
openssl pkey -in "$tmp/ping/key.pem" -pubout -out "$tmp/ping/public.pem"
# The seed as the README tells an operator to take it from a PEM key.
seed=$(openssl pkey -in "$tmp/ping/key.pem" -outform DER | tail -c 32 | base64)
endpoint_port=$(free_port)
proxy_port=$(free_port)
# Not through in_root_fips: a function run in the background is a subshell,
# and $! would be its PID, not the endpoint's.
OPENSSL_CONF=$tmp/root-openssl.cnf OPENSSL_MODULES=$modules \
  "$demo_endpoint" "$endpoint_port" "$tmp/ping/public.pem" >"$tmp/ping/endpoint.log" 2>&1 &
pids+=($!)
wait_for "$tmp/ping/endpoint.log" listening || bad "the test endpoint did not start: $(head -c 500 "$tmp/ping/endpoint.log")"
status=0
(
  cd "$tmp/ping"
  ENDPOINT=http://127.0.0.1:$endpoint_port/api/v1/write PORT=$proxy_port ZEL_ACCESS_KEY_ID=AKIDPACKAGETEST \
    ZEL_SIGN_ALGORITHM=ed25519 ZEL_PRIVATE_KEY=$seed \
    in_root_fips timeout 60 "$root/usr/bin/$name" --ping --config "$root/etc/$name/config.yaml"
) >"$tmp/ping/proxy.log" 2>&1 || status=$?
providers=$(in_root_fips openssl list -providers 2>&1 || true)
if [ "$status" = 0 ] && wait_for "$tmp/ping/endpoint.log" 'auth signature.*VERIFIED' &&
  ! grep -q INVALID "$tmp/ping/endpoint.log" && grep -qx '  fips' <<<"$providers"; then
  ok "installed program on the package's FIPS provider: --ping signed and verified by the endpoint"
else
  printf '%s\n' "$providers"
  head -c 3000 "$tmp/ping/proxy.log"
  head -c 3000 "$tmp/ping/endpoint.log"
  bad "installed program on the package's FIPS provider: --ping exit status $status"
fi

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
ls "$root/etc/$name/" | grep -q 'dpkg-\|\.new$' && bad "upgrade left $(ls "$root/etc/$name/")" || true
[ -s "$root/etc/$name/fipsmodule.cnf" ] && [ -s "$root/etc/$name/openssl.cnf" ] || bad "upgrade lost the FIPS configuration"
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
[ -z "$left" ] && ok "purge clears configuration, credentials, OpenSSL configuration, state and logs" || bad "purge left: $left"
[ "$(host_accounts)" = "$host_before" ] || bad "this machine's accounts changed"
exit $fail
