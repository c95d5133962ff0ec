"""Checks the Kubernetes templates under deploy/kubernetes: every file parses as YAML,
every object is of a kind and API version listed here and names only fields that kind has
in that version (a list of the fields the templates may use, not the whole API), and the
templates agree with each other and with the proxy: the ConfigMap sets only variables the
proxy reads, the Deployment reads that ConfigMap, probes readiness with the health check at
/healthz on the port of METRICS_ADDR and gives the graceful stop more than its 30 s.

Usage: check_manifests.py DEPLOY_DIR"""

import pathlib
import re
import sys

import yaml

ANY = None  # a value whose keys are not checked (labels, data, free strings)

# The field of a Kubernetes object that holds its desired state, named by the API.
DESIRED = "spec"
METADATA = {"name": ANY, "namespace": ANY, "labels": ANY, "annotations": ANY}
SELECTOR = {"matchLabels": ANY, "matchExpressions": ANY}
PORT_REF = ANY  # a number or a port name
CONTAINER = {
    "name": ANY, "image": ANY, "imagePullPolicy": ANY, "command": ANY, "args": ANY,
    "env": [{"name": ANY, "value": ANY, "valueFrom": ANY}],
    "envFrom": [{"configMapRef": {"name": ANY, "optional": ANY},
                 "secretRef": {"name": ANY, "optional": ANY}, "prefix": ANY}],
    "ports": [{"name": ANY, "containerPort": ANY, "protocol": ANY}],
    "readinessProbe": {"tcpSocket": {"port": PORT_REF, "host": ANY},
                       "httpGet": {"path": ANY, "port": PORT_REF, "host": ANY, "scheme": ANY,
                                   "httpHeaders": ANY},
                       "initialDelaySeconds": ANY, "periodSeconds": ANY,
                       "timeoutSeconds": ANY, "successThreshold": ANY,
                       "failureThreshold": ANY},
    "lifecycle": {"preStop": {"exec": {"command": ANY}}},
    "resources": {"requests": ANY, "limits": ANY},
    "securityContext": {"allowPrivilegeEscalation": ANY, "readOnlyRootFilesystem": ANY,
                        "runAsNonRoot": ANY, "runAsUser": ANY, "runAsGroup": ANY,
                        "capabilities": {"add": ANY, "drop": ANY}},
    "volumeMounts": [{"name": ANY, "mountPath": ANY, "readOnly": ANY, "subPath": ANY}],
}
POD_TEMPLATE_STATE = {
    "terminationGracePeriodSeconds": ANY,
    "securityContext": {"runAsNonRoot": ANY, "runAsUser": ANY, "runAsGroup": ANY,
                        "fsGroup": ANY, "seccompProfile": {"type": ANY}},
    "containers": [CONTAINER],
    "volumes": [{"name": ANY,
                 "secret": {"secretName": ANY, "defaultMode": ANY, "items": ANY},
                 "configMap": {"name": ANY, "items": ANY}}],
}
SCHEMAS = {
    ("v1", "ConfigMap"): {"metadata": METADATA, "data": ANY},
    ("v1", "Service"): {"metadata": METADATA, DESIRED: {
        "type": ANY, "selector": ANY, "externalTrafficPolicy": ANY,
        "ports": [{"name": ANY, "port": ANY, "targetPort": PORT_REF, "protocol": ANY}]}},
    ("apps/v1", "Deployment"): {"metadata": METADATA, DESIRED: {
        "replicas": ANY, "selector": SELECTOR, "minReadySeconds": ANY,
        "strategy": {"type": ANY,
                     "rollingUpdate": {"maxUnavailable": ANY, "maxSurge": ANY}},
        "template": {"metadata": METADATA, DESIRED: POD_TEMPLATE_STATE}}},
    ("policy/v1", "PodDisruptionBudget"): {"metadata": METADATA, DESIRED: {
        "minAvailable": ANY, "maxUnavailable": ANY, "selector": SELECTOR}},
}


def unknown_fields(value, schema, path):
    """The paths of the fields in value that schema does not list."""
    if schema is ANY:
        return []
    if isinstance(schema, list):
        if not isinstance(value, list):
            return [f"{path}: a list expected"]
        return [f for i, item in enumerate(value)
                for f in unknown_fields(item, schema[0], f"{path}[{i}]")]
    if not isinstance(value, dict):
        return [f"{path}: a mapping expected"]
    found = []
    for key, item in value.items():
        if key not in schema:
            found.append(f"{path}.{key}")
        else:
            found += unknown_fields(item, schema[key], f"{path}.{key}")
    return found


def variables_the_proxy_reads(deploy):
    example = (deploy / "systemd" / "environment.example").read_text()
    return set(re.findall(r"^#?([A-Z][A-Z_]*)=", example, re.M))


def main():
    deploy = pathlib.Path(sys.argv[1])
    faults = []
    objects = {}
    for file in sorted((deploy / "kubernetes").glob("*.yaml")):
        for document in yaml.safe_load_all(file.read_text()):
            key = (document.get("apiVersion"), document.get("kind"))
            if key not in SCHEMAS:
                faults.append(f"{file.name}: unknown apiVersion/kind {key}")
                continue
            fields = {k: v for k, v in document.items() if k not in ("apiVersion", "kind")}
            faults += [f"{file.name}: {f}" for f in unknown_fields(fields, SCHEMAS[key], key[1])]
            objects[key[1]] = document
    missing = {"ConfigMap", "Deployment", "Service", "PodDisruptionBudget"} - objects.keys()
    if missing:
        faults.append(f"missing kinds: {sorted(missing)}")
    else:
        config = objects["ConfigMap"]
        unread = set(config["data"]) - variables_the_proxy_reads(deploy)
        if unread:
            faults.append(f"ConfigMap sets variables the proxy does not read: {sorted(unread)}")
        pod = objects["Deployment"][DESIRED]["template"][DESIRED]
        if pod.get("terminationGracePeriodSeconds", 30) <= 30:
            faults.append("terminationGracePeriodSeconds must exceed the 30 s graceful stop")
        container = pod["containers"][0]
        if {"configMapRef": {"name": config["metadata"]["name"]}} not in container.get("envFrom", []):
            faults.append("the container does not take its environment from the ConfigMap")
        ports = {p["name"]: p["containerPort"] for p in container["ports"]}
        probe = container.get("readinessProbe", {}).get("httpGet", {})
        metrics_address = config["data"].get("METRICS_ADDR", "")
        metrics_port = int(metrics_address.rpartition(":")[2]) if metrics_address else None
        if probe.get("path") != "/healthz" or ports.get(probe.get("port"), probe.get("port")) != metrics_port:
            faults.append("the readiness probe does not ask /healthz on the port of METRICS_ADDR")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
