#!/usr/bin/env bash
# What the hand-run benchmarks need beyond the build and test set-up: nginx
# (sink and reference reverse proxy) and wrk (load generator). Idempotent.
set -euo pipefail
"$(dirname "$0")/setup.sh"
packages=(nginx-light wrk)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup-bench: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
