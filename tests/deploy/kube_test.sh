#!/usr/bin/env bash
# Plays the Kubernetes manifests with podman: the sidecar Deployment (a
# Prometheus agent and the signer in one pod), and the node agent's DaemonSet
# pod template as a Pod (podman has no DaemonSet), each through a test overlay
# that points the endpoint at a local signature-checking receiver and puts
# the pod on the host's network. For each:
# - readiness answers 503 while the token validity file cannot be renewed
#   and 200 once its volume is writable;
# - remote-write samples arrive at the receiver with verifying signatures;
# - a stop the way the kubelet stops a pod (SIGTERM, then the grace period)
#   ends the signer with status 0, and `podman kube down` removes the pod.
# podman 4.3's `kube down` kills at once (it stops with a zero time-out), so
# the graceful stop is `podman pod stop -t <terminationGracePeriodSeconds>`.
# usage: kube_test.sh SOURCE_DIR BINARY FIPS_MODULE DEMO_ENDPOINT
# Exit 77 (skipped) where podman, kubectl, python3-yaml or prometheus is
# missing, podman cannot run a container here, or when not root.
set -euo pipefail
src=$(realpath "$1")
# shellcheck source=common.sh
. "$src/tests/deploy/common.sh"
podman_test_args "$@"

command -v kubectl >/dev/null || skip "kubectl not found (Debian package kubernetes-client); the manifests were not played"
python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml not found; the manifests were not played"
prometheus=$(command -v prometheus || true)
[ -n "$prometheus" ] || skip "prometheus not found (Debian package prometheus); the manifests were not played"
podman_setup "$src" "$fips_module"

id=zrs$$
signer_image=localhost/zrs-kube-test-signer:$$
prometheus_image=localhost/zrs-kube-test-prometheus:$$
images+=("$signer_image" "$prometheus_image")
"$src/scripts/image.sh" signer --binary "$binary" --fips-module "$fips_module" --tag "$signer_image" >/dev/null
"$src/scripts/image.sh" prometheus --tag "$prometheus_image" >/dev/null
podman_runs "$signer_image"
make_key KUBE-TEST-KEY

# agent_config JOB TARGET_PORT SIGNER_PORT: a Prometheus agent's scrape of
# 127.0.0.1:TARGET_PORT and its remote write through the signer on
# SIGNER_PORT, retried quickly.
agent_config() {
  cat <<YAML
scrape_configs:
  - job_name: $1
    static_configs:
      - targets: ["127.0.0.1:$2"]
remote_write:
  - url: http://127.0.0.1:$3/
    queue_config:
      batch_send_deadline: 1s
      min_backoff: 100ms
      max_backoff: 1s
YAML
}

# overlay VARIANT WORKLOAD_KIND WORKLOAD_NAME DIR SIGNER_PORT ENDPOINT_PORT
#   [CONTAINERS]: the test overlay of deploy/kubernetes/VARIANT in DIR;
# CONTAINERS patches the pod's other containers.
overlay() {
  local variant=$1 kind=$2 workload=$3 dir=$4 port=$5 endpoint_port=$6 more=${7:-}
  mkdir -p "$dir"
  cp "$tmp/credentials" "$dir/credentials"
  # "bases" names a directory for every kustomize, old (kubectl 1.20, Debian's)
  # and new (which warns that it is deprecated).
  cat >"$dir/kustomization.yaml" <<YAML
bases:
  - $(realpath --relative-to="$dir" "$src/deploy/kubernetes/$variant")
nameSuffix: -$id-$variant
images:
  - name: localhost/zel-request-signer
    newName: ${signer_image%:*}
    newTag: "${signer_image##*:}"
  - name: localhost/prometheus
    newName: ${prometheus_image%:*}
    newTag: "${prometheus_image##*:}"
secretGenerator:
  - name: zel-request-signer-credentials
    files:
      - credentials
patchesStrategicMerge:
  - patch.yaml
YAML
  cat >"$dir/patch.yaml" <<YAML
apiVersion: apps/v1
kind: $kind
metadata:
  name: $workload
"\x73pec":
  template:
    "\x73pec":
      # The host's network, the signer on its loopback alone.
      hostNetwork: true
      containers:
        - name: signer
          env:
            - name: ENDPOINT
              value: http://127.0.0.1:$endpoint_port/api/v1/write
            - name: HOST
              value: 127.0.0.1
            - name: PORT
              value: "$port"
$more
      volumes:
        - name: signer-state
          emptyDir: null
          hostPath:
            path: $dir/state
            type: Directory
YAML
}

# play VARIANT DIR SIGNER_PORT ENDPOINT_LOG: plays the overlay in DIR and runs
# the checks; the caller has started the endpoint (and, for the node agent,
# the agent) writing to ENDPOINT_LOG.
play() {
  local variant=$1 dir=$2 port=$3 endpoint_log=$4 summary pod status
  kubectl kustomize "$dir" >"$dir/rendered.yaml" 2>"$dir/kustomize.err" ||
    { cat "$dir/kustomize.err"; bad "$variant: kubectl kustomize of the test overlay failed"; return; }
  summary=$(python3 "$src/tests/deploy/kube_podman.py" "$dir/rendered.yaml" "$dir")
  pod=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["pods"][0])' "$summary")
  while read -r name file; do
    secrets+=("$name")
    podman secret create "$name" "$file" >/dev/null
  done < <(python3 -c 'import json, sys; [print(n, f) for n, f in json.loads(sys.argv[1])["secrets"].items()]' "$summary")
  mapfile -t -O "${#volumes[@]}" volumes < <(python3 -c 'import json, sys; print("\n".join(json.loads(sys.argv[1])["volumes"]))' "$summary")
  pods+=("$pod")

  # A token file the signer may keep but not renew: valid for 30 s more
  # (time enough to start on a loaded machine), in a directory it cannot
  # write. Readiness must fall to 503 when it runs out.
  mkdir -p "$dir/state"
  chown root:root "$dir/state"
  chmod 0755 "$dir/state"
  printf '%s' $(($(date +%s) + 30)) >"$dir/state/token_exp"
  podman kube play "$dir/play.yaml" >"$dir/play.log" 2>&1 || { cat "$dir/play.log"; bad "$variant: podman kube play failed"; return; }
  ready_is() { [ "$(http_status "http://127.0.0.1:$port/-/ready")" = "$1" ]; }
  if wait_until 60 ready_is 503; then
    ok "$variant: readiness 503 while the token file cannot be renewed ($(curl -s -m 3 "http://127.0.0.1:$port/-/ready"))"
  else
    podman logs "$pod-signer" 2>&1 | grep -v 'Application config' | tail -n 5
    bad "$variant: readiness never answered 503 (last: $(http_status "http://127.0.0.1:$port/-/ready"))"
  fi
  chown -R 10001:10001 "$dir/state"
  wait_until 15 ready_is 200 && ok "$variant: readiness 200 once the volume is writable" ||
    bad "$variant: readiness did not become 200"

  # Samples signed after the recovery, decoded and verified by the endpoint.
  local before
  before=$(grep -c -- '--- endpoint received' "$endpoint_log" || true)
  arrived() { [ "$(grep -c -- '--- endpoint received' "$endpoint_log" || true)" -gt "$before" ]; }
  if wait_until 30 arrived && grep -q -- '--- endpoint received POST /api/v1/write (' "$endpoint_log" &&
    grep -q 'auth signature.*VERIFIED' "$endpoint_log" &&
    grep -q 'token (.*VERIFIED' "$endpoint_log" && grep -q '    series {' "$endpoint_log" &&
    ! grep -q INVALID "$endpoint_log"; then
    ok "$variant: remote-write samples arrived with verified signatures ($(grep -c '    series {' "$endpoint_log") series)"
  else
    tail -n 20 "$endpoint_log"
    bad "$variant: no verified samples arrived"
  fi
  # The sidecar's agent labels its series with the pod's name (the downward
  # API and expand-external-labels), so that sidecars' series stay apart.
  if [ "$variant" = sidecar ]; then
    grep -q "series {__name__=\"zel_request_signer_build_info\".* pod=\"$pod\"" "$endpoint_log" &&
      ok "$variant: the samples carry pod=\"$pod\"" || bad "$variant: the samples do not carry pod=\"$pod\""
  fi

  local grace
  grace=$(python3 -c 'import sys, yaml
for d in yaml.safe_load_all(open(sys.argv[1])):
    if d and d["kind"] in ("Pod", "Deployment"):
        desired = "\x73pec"  # the API field of the desired state
        s = d[desired] if d["kind"] == "Pod" else d[desired]["template"][desired]
        print(s["terminationGracePeriodSeconds"])' "$dir/play.yaml")
  podman pod stop -t "$grace" "$pod" >/dev/null 2>"$dir/stop.err"
  status=$(podman inspect --format '{{.State.ExitCode}}' "$pod-signer")
  if [ "$status" = 0 ] && podman logs "$pod-signer" 2>&1 | grep -q 'Stopped;'; then
    ok "$variant: SIGTERM with a ${grace} s grace period stopped the signer with status 0"
  else
    podman logs "$pod-signer" 2>&1 | grep -v 'Application config' | tail -n 5
    bad "$variant: the signer ended with status $status"
  fi
  podman kube down "$dir/play.yaml" >/dev/null 2>&1 || true
  podman pod exists "$pod" && bad "$variant: podman kube down left the pod" || ok "$variant: podman kube down removed the pod"
}

# Sidecar: the agent in the pod scrapes the signer and itself each second.
dir=$tmp/sidecar
endpoint_port=$(free_port)
signer_port=$(free_port)
agent_port=$(free_port)
overlay sidecar Deployment prometheus-agent "$dir" "$signer_port" "$endpoint_port" "\
        - name: prometheus
          args:
            - --enable-feature=agent,expand-external-labels
            - --config.file=/etc/prometheus/prometheus.yml
            - --storage.agent.path=/prometheus
            - --web.listen-address=127.0.0.1:$agent_port
            - --storage.remote.flush-deadline=15s"
cat >"$dir/prometheus.yml" <<'YAML'
global:
  scrape_interval: 1s
  external_labels:
    pod: ${POD_NAME}
YAML
agent_config zel-request-signer "$signer_port" "$signer_port" >>"$dir/prometheus.yml"
cat >>"$dir/kustomization.yaml" <<YAML
configMapGenerator:
  - name: prometheus-agent-config
    behavior: replace
    files:
      - prometheus.yml
YAML
start_endpoint "$demo_endpoint" "$endpoint_port" "$dir/endpoint.log"
play sidecar "$dir" "$signer_port" "$dir/endpoint.log"

# Node agent: the DaemonSet's pod; an agent on the host writes through it
# (and gives up its last sends at once when the signer stops).
dir=$tmp/node-agent
endpoint_port=$(free_port)
signer_port=$(free_port)
agent_port=$(free_port)
overlay node-agent DaemonSet zel-request-signer "$dir" "$signer_port" "$endpoint_port"
{
  printf 'global:\n  scrape_interval: 1s\n'
  agent_config node-agent-test "$agent_port" "$signer_port"
} >"$dir/agent.yml"
start_endpoint "$demo_endpoint" "$endpoint_port" "$dir/endpoint.log"
"$prometheus" --enable-feature=agent --config.file="$dir/agent.yml" --storage.agent.path="$dir/agent-data" \
  --web.listen-address="127.0.0.1:$agent_port" --storage.remote.flush-deadline=1s >"$dir/agent.log" 2>&1 &
pids+=($!)
play node-agent "$dir" "$signer_port" "$dir/endpoint.log"
exit "$fail"
