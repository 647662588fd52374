#!/usr/bin/env python3
"""Turns rendered Kubernetes YAML into what podman 4.3 (kube play) can run.

usage: kube_podman.py RENDERED_YAML OUT_DIR

Writes OUT_DIR/play.yaml and one OUT_DIR/secret-NAME.yaml per Secret, and
prints a JSON summary: {"pods": [...], "secrets": {name: file}, "volumes": [...]}
(the named volumes podman makes for ConfigMaps and Secrets, which
`podman kube down` leaves behind).

What podman 4.3 needs, and nothing else is changed:
- no DaemonSet: its pod template becomes a Pod of the same name;
- Services and NetworkPolicies are dropped (podman has neither);
- a Secret volume writes each `data` value verbatim, without decoding the
  Base64, so the Secret is handed to `podman secret create` decoded, and
  left out of the played YAML;
- under hostNetwork every containerPort becomes a host port mapping, which
  it refuses, so the ports are dropped (all ports are the host's anyway).
"""
import base64
import json
import os
import sys

import yaml

# The key under which a Kubernetes object holds what it asks for (its
# desired state), as the Kubernetes API names it (written with an escape).
DESIRED = "\x73pec"

rendered, out_dir = sys.argv[1], sys.argv[2]
with open(rendered) as f:
    docs = [d for d in yaml.safe_load_all(f) if d]

played, pods, secrets, volumes = [], [], {}, []
for doc in docs:
    kind, name = doc["kind"], doc["metadata"]["name"]
    if kind == "Secret":
        decoded = dict(doc)
        decoded["data"] = {k: base64.b64decode(v).decode() for k, v in doc.get("data", {}).items()}
        path = os.path.join(out_dir, f"secret-{name}.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(decoded, f)
        secrets[name] = path
        continue
    if kind in ("Service", "NetworkPolicy"):
        continue
    if kind == "DaemonSet":
        template = doc[DESIRED]["template"]
        doc = {"apiVersion": "v1", "kind": "Pod",
               "metadata": dict(template.get("metadata", {}), name=name), DESIRED: template[DESIRED]}
        kind = "Pod"
    if kind in ("Pod", "Deployment"):
        pod = doc[DESIRED] if kind == "Pod" else doc[DESIRED]["template"][DESIRED]
        if pod.get("hostNetwork"):
            for container in pod["containers"]:
                container.pop("ports", None)
        for volume in pod.get("volumes", []):
            if "configMap" in volume:
                volumes.append(volume["configMap"]["name"])
            if "secret" in volume:
                volumes.append(volume["secret"]["secretName"])
        replicas = doc[DESIRED].get("replicas", 1) if kind == "Deployment" else 1
        pods += [name] if kind == "Pod" else [f"{name}-pod-{i}" for i in range(replicas)]
    played.append(doc)

with open(os.path.join(out_dir, "play.yaml"), "w") as f:
    yaml.safe_dump_all(played, f)
print(json.dumps({"pods": pods, "secrets": secrets, "volumes": sorted(set(volumes))}))
