# Sourced by the other scripts: points OpenSSL at the project's FIPS provider
# when set-up had to build one (a host already in FIPS mode needs nothing).
_zrs_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -f "$_zrs_top/.fips/openssl.cnf" ]; then
  export OPENSSL_CONF="$_zrs_top/.fips/openssl.cnf"
  export OPENSSL_MODULES="$_zrs_top/.fips"
fi
unset _zrs_top
