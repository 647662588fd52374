#!/usr/bin/env bash
# Renders both variants of deploy/kubernetes with `kubectl kustomize` (offline;
# no cluster needed) and checks what they hold (check_manifests.py).
# usage: kustomize_test.sh SOURCE_DIR
# Exit 77 (skipped) where kubectl or python3-yaml is missing.
set -euo pipefail
src=$(realpath "$1")
# shellcheck source=common.sh
. "$src/tests/deploy/common.sh"
command -v kubectl >/dev/null || skip "kubectl not found (Debian package kubernetes-client); the manifests were not rendered"
python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml not found; the manifests were not checked"
# The image tag the manifests must name: the program's version (CMakeLists.txt)
# as scripts/image.sh turns it into a tag.
tag=$(sed -n 's/^set(ZRS_VERSION "\([^"]*\)".*/\1/p' "$src/CMakeLists.txt" | tr -c 'A-Za-z0-9_.\n-' '_')
[ -n "$tag" ] || { echo "FAIL: no ZRS_VERSION in CMakeLists.txt"; exit 1; }
for variant in sidecar node-agent; do
  if kubectl kustomize "$src/deploy/kubernetes/$variant" >"$tmp/$variant.yaml" 2>"$tmp/$variant.err"; then
    python3 "$src/tests/deploy/check_manifests.py" "$variant" "$tmp/$variant.yaml" "$tag" || fail=1
  else
    cat "$tmp/$variant.err"
    bad "kubectl kustomize deploy/kubernetes/$variant failed"
  fi
done
exit "$fail"
