#!/usr/bin/env python3
"""Checks the DaemonSet of packaging/kubernetes/qor-pool-miner.yaml and writes its pod template
as a Pod (podman kube play has no DaemonSet) with the ConfigMap changed for a test: the settings
given as NAME=VALUE, the host's network (podman then refuses port mappings, so the ports go and
the probe names its port by number), the worker named after the pod (podman has no node), and
the secret's hostPath in a folder of the test.

Usage: kube_pod.py MANIFEST OUTPUT SECRET_DIR NAME=VALUE..."""
import sys

import yaml


def fail(message):
    sys.exit("FAIL: " + message)


def main():
    manifest, output, secret_dir = sys.argv[1:4]
    settings = dict(item.split("=", 1) for item in sys.argv[4:])
    with open(manifest, encoding="utf-8") as f:
        documents = {doc["kind"]: doc for doc in yaml.safe_load_all(f)}
    config_map, daemon_set = documents["ConfigMap"], documents["DaemonSet"]
    template = daemon_set["spec"]["template"]
    spec = template["spec"]
    (miner,) = spec["containers"]

    # What a cluster relies on, as the manifest states it.
    security = miner["securityContext"]
    checks = {
        "runs as non-root": security.get("runAsNonRoot") is True and security.get("runAsUser", 0) != 0,
        "read-only root": security.get("readOnlyRootFilesystem") is True,
        "all capabilities dropped": security.get("capabilities", {}).get("drop") == ["ALL"],
        "no privilege escalation": security.get("allowPrivilegeEscalation") is False,
        "RuntimeDefault seccomp": spec["securityContext"]["seccompProfile"]["type"] == "RuntimeDefault",
        "grace period": spec.get("terminationGracePeriodSeconds", 0) >= 10,
        "CPU request and limit": "cpu" in miner["resources"]["requests"] and "cpu" in miner["resources"]["limits"],
        "liveness on /health": miner["livenessProbe"]["httpGet"]["path"] == "/health",
        "metrics port named": any(p.get("name") == "metrics" for p in miner["ports"]),
        "scrape annotation": template["metadata"]["annotations"].get("prometheus.io/scrape") == "true",
        "settings from the ConfigMap": {"configMapRef": {"name": config_map["metadata"]["name"]}} in miner["envFrom"],
        "secret on the node": any(v.get("hostPath", {}).get("path") == "/var/lib/qor-pool-miner"
                                  for v in spec["volumes"]),
    }
    wrong = [name for name, ok in checks.items() if not ok]
    if wrong:
        fail("the DaemonSet lacks: " + ", ".join(wrong))
    metrics_port = next(p["containerPort"] for p in miner["ports"] if p["name"] == "metrics")
    if config_map["data"]["QOR_METRICS"].rsplit(":", 1)[1] != str(metrics_port):
        fail("QOR_METRICS and the metrics port differ")

    config_map["data"].update(settings)
    # podman has no nodes: the worker takes the pod's name instead of its node's.
    for variable in miner.get("env", []):
        field = variable.get("valueFrom", {}).get("fieldRef", {})
        if field.get("fieldPath") == "spec.nodeName":
            field["fieldPath"] = "metadata.name"
    spec["hostNetwork"] = True
    for container in spec["containers"] + spec.get("initContainers", []):
        container.pop("ports", None)
        container["image"] = "localhost/" + container["image"]
    miner["livenessProbe"]["httpGet"]["port"] = int(settings["QOR_METRICS"].rsplit(":", 1)[1])
    for volume in spec["volumes"]:
        if "hostPath" in volume:
            volume["hostPath"]["path"] = secret_dir
    # podman 4.3 fails the play when it removes a finished "once" init container (its issue
    # 18477); an "always" init container runs the same way and is kept.
    template["metadata"]["annotations"]["io.podman.annotations.init.container.type"] = "always"
    pod = {"apiVersion": "v1", "kind": "Pod",
           "metadata": {"name": daemon_set["metadata"]["name"], **template["metadata"]},
           "spec": spec}
    with open(output, "w", encoding="utf-8") as f:
        yaml.safe_dump_all([config_map, pod], f, sort_keys=False)


main()
