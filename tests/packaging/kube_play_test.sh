#!/usr/bin/env bash
# The Kubernetes manifest on a real engine: the DaemonSet's pod template played as a Pod with
# podman kube play, its ConfigMap pointing at the pool simulator on 127.0.0.1 (host network),
# the init container handing the node's secret folder to the miner's account; shares accepted,
# the liveness probe's endpoint answering, and a clean podman kube down. Needs the image of
# container_image_build.sh.
# Usage: kube_play_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
. "$root/tests/packaging/packaging_test_lib.sh"
use_test_podman "$build"
require_commands curl jq python3
python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml is not installed (scripts/test.sh installs it)"
image=qor-pool-miner:$(project_version)
podman image exists "$image" || fail "no image $image (container_image_build.sh makes it)"
manifest=$root/packaging/kubernetes/qor-pool-miner.yaml
grep -q "image: $image\$" "$manifest" || fail "the manifest does not name $image"

work=$(mktemp -d)
chmod 755 "$work"
simulator_pid=""
played=""
cleanup() {
    [ -z "$played" ] || podman kube down "$work/pod.yaml" >/dev/null 2>&1 || true
    stop_pid "$simulator_pid"
    rm -rf "$work"
}
trap cleanup EXIT

start_simulator "$build" "$work" 8
metrics_port=$(free_port)
# The node's folder as the kubelet makes it for DirectoryOrCreate: root's, mode 755.
install -d -m 755 "$work/node-secret"
python3 "$root/tests/packaging/kube_pod.py" "$manifest" "$work/pod.yaml" "$work/node-secret" \
    "QOR_POOL=$simulator_url" "QOR_ADDRESS=$(test_address)" QOR_THREADS=1 \
    "QOR_METRICS=127.0.0.1:$metrics_port" "QOR_BACKUP_POOLS=http://127.0.0.1:1"

played=yes
podman kube play "$work/pod.yaml" >"$work/play.out" 2>&1 || fail "kube play: $(cat "$work/play.out")"
container=qor-pool-miner-miner
# The whole log first: grep -q stops reading at a match, and under pipefail the writer's
# broken pipe would count as a miss.
logs_have() { grep -qF -- "$1" <<<"$(podman logs "$container" 2>&1)"; }
wait_for 300 logs_have "thread pronti" || fail "the miner never became ready: $(podman logs "$container" 2>&1 | tail)"
wait_for 300 simulator_accepted_above 0 || fail "no share accepted: $(podman logs "$container" 2>&1 | tail)"
healthy() { [ "$(curl --silent --max-time 5 "http://127.0.0.1:$metrics_port/health")" = ok ]; }
wait_for 120 healthy || fail "/health: $(curl --silent --max-time 5 "http://127.0.0.1:$metrics_port/health")"
# The worker comes from the pod's field (the node's name on Kubernetes, the pod's here).
worker=$(curl --silent --fail --max-time 5 "http://127.0.0.1:$metrics_port/status" | jq -r .worker)
[ "$worker" = qor-pool-miner ] || fail "the worker is '$worker'"
[ "$(stat -c '%a %u' "$work/node-secret/miner-secret.key")" = "600 10001" ] ||
    fail "the node's secret: $(ls -ln "$work/node-secret")"
# The root file system is read-only and the miner holds no capability.
first_process=$(podman inspect --format '{{.State.Pid}}' "$container")
grep -q '^CapEff:[[:space:]]*0*$' "/proc/$first_process/status" ||
    fail "the miner has capabilities: $(grep ^Cap "/proc/$first_process/status")"
root_options=$(awk '$5 == "/" {print $6}' "/proc/$first_process/mountinfo")
[[ ",$root_options," == *",ro,"* ]] || fail "the miner's root file system is mounted $root_options"

started_down=$SECONDS
podman kube down "$work/pod.yaml" >"$work/down.out" 2>&1 || fail "kube down: $(cat "$work/down.out")"
played=""
! podman pod exists qor-pool-miner || fail "the pod is still there after kube down"
! healthy || fail "the miner still answers after kube down"
note "kube down took $((SECONDS - started_down)) s; worker $worker;" \
    "accepted $(simulator_counter accepted), rejected $(simulator_counter rejected)"
[ "$(simulator_counter rejected)" = 0 ] || fail "the simulator rejected shares"
