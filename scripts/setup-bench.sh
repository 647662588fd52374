#!/usr/bin/env bash
# What the hand-run benchmarks need beyond the build and test set-up: nginx
# (sink and reference reverse proxy), wrk (load generator) and valgrind
# (instruction counts, and the profile scripts/function-order.sh takes).
# Idempotent.
set -euo pipefail
"$(dirname "$0")/setup.sh"
packages=(nginx-light wrk valgrind)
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
