#!/usr/bin/env python3
"""Checks what `kubectl kustomize` renders for a variant of deploy/kubernetes.

usage: check_manifests.py sidecar|node-agent RENDERED_YAML IMAGE_TAG

The signer's pod: hardening (non-root, read-only root, no privilege
escalation, no capabilities, the runtime's seccomp profile), a grace period
above the program's own 30 s, the three probes on the program's routes,
requests and limits, the key from the Secret mounted read-only with mode
0400 at the path the configuration names, the token file on an emptyDir,
the configuration from the ConfigMap rendered beside it, scrape annotations.
The endpoint left empty (the program refuses to start until it is set), the
signer's image at the program's version (IMAGE_TAG), and a NetworkPolicy
that lets only the agents and the monitoring namespace reach the signer.
Sidecar: a Prometheus in agent mode writing to the signer on localhost, with
the pod's name as an external label. Node agent: a DaemonSet whose rollout
starts the new pod before stopping the old, and a Service that keeps
traffic on the node.
Prints one line per failure; exit 1 on any.
"""
import sys

import yaml

variant, path, image_tag = sys.argv[1], sys.argv[2], sys.argv[3]
with open(path) as f:
    docs = [d for d in yaml.safe_load_all(f) if d]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def desired(obj):
    # What a Kubernetes object asks for (its desired state), under the key
    # the Kubernetes API gives it (written with an escape).
    return obj["\x73pec"]


def find(kind):
    return [d for d in docs if d["kind"] == kind]


workload_kind = "Deployment" if variant == "sidecar" else "DaemonSet"
workloads = find(workload_kind)
if len(workloads) != 1:
    print(f"FAIL: {len(workloads)} {workload_kind} objects rendered, not one")
    sys.exit(1)
workload = workloads[0]
template = desired(workload)["template"]
pod = desired(template)
containers = {c["name"]: c for c in pod["containers"]}
signer = containers.get("signer")
if signer is None:
    print("FAIL: no container named signer")
    sys.exit(1)
port = next((p for p in signer.get("ports", []) if p.get("name") == "signer"), None)
check(port is not None, "the signer names its port 'signer'")
port_number = port["containerPort"] if port else None

# Hardening.
pod_security = pod.get("securityContext", {})
security = signer.get("securityContext", {})
check(pod_security.get("runAsNonRoot") is True or security.get("runAsNonRoot") is True, "runAsNonRoot")
check(security.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem")
check(security.get("allowPrivilegeEscalation") is False, "allowPrivilegeEscalation: false")
check(security.get("capabilities", {}).get("drop") == ["ALL"], "capabilities drop ALL")
seccomp = security.get("seccompProfile") or pod_security.get("seccompProfile") or {}
check(seccomp.get("type") == "RuntimeDefault", "seccompProfile RuntimeDefault")
check(isinstance(security.get("runAsUser"), int) and security["runAsUser"] > 0, "a numeric non-root runAsUser")
check(pod.get("terminationGracePeriodSeconds", 30) > 30, "terminationGracePeriodSeconds above the 30 s graceful stop")
check(pod.get("automountServiceAccountToken") is False, "no service account token")

# Probes on the program's own routes and port.
for probe, route in (("livenessProbe", "/-/healthy"), ("readinessProbe", "/-/ready"), ("startupProbe", "/-/healthy")):
    get = signer.get(probe, {}).get("httpGet", {})
    check(get.get("path") == route and get.get("port") in ("signer", port_number), f"{probe} on {route}")

resources = signer.get("resources", {})
for bound in ("requests", "limits"):
    for resource in ("cpu", "memory"):
        check(resource in resources.get(bound, {}), f"resources.{bound}.{resource}")

# Volumes: Secret (read-only, 0400), emptyDir for the token file, ConfigMap.
volumes = {v["name"]: v for v in pod.get("volumes", [])}
mounts = {m["mountPath"]: m for m in signer.get("volumeMounts", [])}


def volume_at(mount_path):
    mount = mounts.get(mount_path)
    return (mount, volumes.get(mount["name"])) if mount else (None, None)


config_maps = {c["metadata"]["name"]: c for c in find("ConfigMap")}
mount, volume = volume_at("/etc/zel-request-signer")
config = {}
if volume and "configMap" in volume and volume["configMap"]["name"] in config_maps:
    config = yaml.safe_load(config_maps[volume["configMap"]["name"]]["data"]["config.yaml"])
    check(mount.get("readOnly") is True, "the configuration is mounted read-only")
else:
    failures.append("/etc/zel-request-signer is not a ConfigMap rendered with the manifests")
credential_file = config.get("credential", {}).get("file", "")
secret_dir = credential_file.rsplit("/", 1)[0]
mount, volume = volume_at(secret_dir)
check(volume is not None and "secret" in volume, f"the credentials file {credential_file!r} is on a Secret volume")
if volume and "secret" in volume:
    check(volume["secret"].get("defaultMode") == 0o400, "the Secret's files have mode 0400")
    check(mount.get("readOnly") is True, "the Secret is mounted read-only")
token_file = config.get("sign", {}).get("token_date_file", "")
mount, volume = volume_at(token_file.rsplit("/", 1)[0])
check(volume is not None and "emptyDir" in volume, f"the token file {token_file!r} is on an emptyDir")
check(config.get("host") == "0.0.0.0" and config.get("port") == port_number,
      "the signer listens on the pod's address at its container port")
check(config.get("endpoint") == "", f"the endpoint is left empty, not {config.get('endpoint')!r}")
check(signer.get("image", "").rsplit(":", 1)[-1] == image_tag,
      f"the signer's image {signer.get('image')!r} is tagged with the program's version {image_tag}")

# The NetworkPolicy: ingress to the signer's port only, from the agents and
# the monitoring namespace, never from everywhere.
pod_labels = template.get("metadata", {}).get("labels", {})
policies = [p for p in find("NetworkPolicy")
            if all(pod_labels.get(k) == v for k, v in desired(p)["podSelector"].get("matchLabels", {}).items())]
check(len(policies) == 1, "one NetworkPolicy selects the signer's pod")
for policy in policies:
    policy_body = desired(policy)
    check(policy_body["podSelector"].get("matchLabels"), "the NetworkPolicy selects by label, not every pod")
    check("Ingress" in policy_body.get("policyTypes", []), "the NetworkPolicy restricts ingress")
    rules = policy_body.get("ingress", [])
    check(rules and all(r.get("from") for r in rules), "every ingress rule names its sources")
    check(all([p.get("port") for p in r.get("ports", [])] in ([port_number], ["signer"]) for r in rules),
          "ingress only to the signer's port")
    sources = [f for r in rules for f in r.get("from", [])]
    monitoring = {"namespaceSelector": {"matchLabels": {"kubernetes.io/metadata.name": "monitoring"}}}
    if variant == "sidecar":
        agents = {"podSelector": {"matchLabels": policy_body["podSelector"]["matchLabels"]}}
    else:
        agents = {"namespaceSelector": {}, "podSelector": {"matchLabels": {"zel-request-signer/client": "true"}}}
    check(sorted(map(repr, sources)) == sorted(map(repr, [agents, monitoring])),
          f"ingress from the agents and the monitoring namespace only: {sources}")

annotations = template.get("metadata", {}).get("annotations", {})
check(annotations.get("prometheus.io/scrape") == "true", "prometheus.io/scrape annotation")
check(annotations.get("prometheus.io/port") == str(port_number), "prometheus.io/port names the signer's port")
check(annotations.get("prometheus.io/path") == "/metrics", "prometheus.io/path annotation")

if variant == "sidecar":
    agent = containers.get("prometheus")
    features = {f for a in (agent or {}).get("args", []) if a.startswith("--enable-feature=")
                for f in a.split("=", 1)[1].split(",")}
    check(agent is not None and "agent" in features, "a Prometheus in agent mode")
    if agent:
        agent_security = agent.get("securityContext", {})
        check(agent_security.get("readOnlyRootFilesystem") is True and
              agent_security.get("allowPrivilegeEscalation") is False and
              agent_security.get("capabilities", {}).get("drop") == ["ALL"], "the agent is hardened too")
        env = {e["name"]: e for e in agent.get("env", [])}
        check(env.get("POD_NAME", {}).get("valueFrom", {}).get("fieldRef", {}).get("fieldPath") == "metadata.name",
              "the agent has its pod's name in POD_NAME")
        check("expand-external-labels" in features, "the agent expands ${POD_NAME} in its external labels")
        config_mount = next((m for m in agent.get("volumeMounts", []) if m["mountPath"] == "/etc/prometheus"), None)
        agent_volume = volumes.get(config_mount["name"]) if config_mount else None
        if agent_volume and agent_volume.get("configMap", {}).get("name") in config_maps:
            agent_config = yaml.safe_load(config_maps[agent_volume["configMap"]["name"]]["data"]["prometheus.yml"])
            urls = [w["url"] for w in agent_config.get("remote_write", [])]
            check(urls == [f"http://127.0.0.1:{port_number}/"], f"remote_write to the signer on localhost: {urls}")
            check(agent_config.get("global", {}).get("external_labels", {}).get("pod") == "${POD_NAME}",
                  "the agent labels what it sends with pod: ${POD_NAME}")
        else:
            failures.append("the agent's configuration is not a ConfigMap rendered with the manifests")
else:
    rolling = desired(workload).get("updateStrategy", {}).get("rollingUpdate", {})
    check(rolling.get("maxSurge") == 1 and rolling.get("maxUnavailable") == 0,
          "a rollout starts the new pod before the old one stops (maxSurge 1, maxUnavailable 0)")
    services = find("Service")
    check(len(services) == 1, "one Service")
    for service in services:
        service_body = desired(service)
        check(service_body.get("internalTrafficPolicy") == "Local", "Service internalTrafficPolicy: Local")
        labels = template.get("metadata", {}).get("labels", {})
        check(all(labels.get(k) == v for k, v in service_body.get("selector", {}).items()) and service_body.get("selector"),
              "the Service selects the DaemonSet's pods")
        check([p.get("targetPort") for p in service_body.get("ports", [])] in (["signer"], [port_number]),
              "the Service targets the signer's port")

for failure in failures:
    print(f"FAIL: {variant}: {failure}")
if not failures:
    print(f"ok: {variant}: {workload_kind} rendered with the hardening, probes, resources, Secret, emptyDir, ConfigMap and NetworkPolicy")
sys.exit(1 if failures else 0)
