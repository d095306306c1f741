#!/usr/bin/env bash
# The container image as a rig runs it: with the host's network against the pool simulator on
# 127.0.0.1 (HTTPS, its certificate mounted as QOR_CA_FILE), shares accepted and /metrics served;
# a new container on the same volume loads the same secret, so the pool sees the same mining key;
# SIGTERM stops each with status 0 within 3 s. Also: a missing pool or address is refused with
# one line. Needs the image of container_image_build.sh.
# Usage: container_run_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
. "$root/tests/packaging/packaging_test_lib.sh"
use_test_podman "$build"
require_commands curl jq openssl
image=qor-pool-miner:$(project_version)
podman image exists "$image" || fail "no image $image (container_image_build.sh makes it)"

work=$(mktemp -d)
chmod 755 "$work"
name=qor-container-test-$$
volume=qor-container-test-$$
simulator_pid=""
cleanup() {
    podman rm --force --time 0 "$name" >/dev/null 2>&1 || true
    podman volume rm --force "$volume" >/dev/null 2>&1 || true
    stop_pid "$simulator_pid"
    rm -rf "$work"
}
trap cleanup EXIT

# Without a pool or an address: one line, status 1, no secret made.
for settings in "" "-e QOR_POOL=https://127.0.0.1:1" "-e QOR_ADDRESS=$(test_address)"; do
    status=0
    podman run --rm $settings "$image" >"$work/refused.out" 2>"$work/refused.err" || status=$?
    [ "$status" = 1 ] && [ ! -s "$work/refused.out" ] && [ "$(wc -l <"$work/refused.err")" = 1 ] &&
        grep -qx "qor-pool-miner: set QOR_POOL (the pool URL) and QOR_ADDRESS or QOR_ADDRESS_FILE (the payout address)" \
            "$work/refused.err" ||
        fail "settings '$settings': status $status, $(cat "$work/refused.out" "$work/refused.err")"
done

SIMULATOR_TLS=1 start_simulator "$build" "$work" 8
metrics_port=$(free_port)
podman volume create "$volume" >/dev/null

# Runs one container; the arguments after the image go to the miner.
run_miner() {
    podman run --detach --name "$name" --network host \
        --volume "$volume:/var/lib/qor-pool-miner" \
        --volume "$work/pool-cert.pem:/etc/qor-pool-miner/pool-ca.pem:ro" \
        -e QOR_POOL="https://127.0.0.1:$simulator_port" -e QOR_ADDRESS="$(test_address)" \
        -e QOR_WORKER=container-test -e QOR_THREADS=1 \
        -e QOR_CA_FILE=/etc/qor-pool-miner/pool-ca.pem -e QOR_METRICS="127.0.0.1:$metrics_port" \
        -e QOR_BACKUP_POOLS="https://127.0.0.1:1 https://localhost:1" \
        "$image" --status-interval 5 >/dev/null
}
# The whole log first: grep -q stops reading at a match, and under pipefail the writer's
# broken pipe would count as a miss.
logs_have() { grep -qF -- "$1" <<<"$(podman logs "$name" 2>&1)"; }
# SIGTERM, then the container's own end time: status 0 within 3 s.
stop_with_sigterm() {
    local sent
    sent=$(date +%s.%N)
    podman kill --signal TERM "$name" >/dev/null
    exited() { [ "$(podman inspect --format '{{.State.Status}}' "$name")" = exited ]; }
    wait_for 30 exited || fail "the container still runs 30 s after SIGTERM"
    local status finished
    status=$(podman inspect --format '{{.State.ExitCode}}' "$name")
    finished=$(date -d "$(podman inspect --format '{{.State.FinishedAt}}' "$name" | sed 's/ [A-Z]*$//')" +%s.%N)
    local took
    took=$(awk -v sent="$sent" -v finished="$finished" 'BEGIN { printf "%.2f", finished - sent }')
    note "SIGTERM: status $status after $took s"
    [ "$status" = 0 ] || fail "SIGTERM ended the miner with status $status: $(podman logs "$name" 2>&1 | tail -n 5)"
    awk -v took="$took" 'BEGIN { exit !(took < 3) }' || fail "the miner took $took s to stop"
    podman logs "$name" >"$work/$1.log" 2>&1
    podman rm "$name" >/dev/null
}

# First container: a new secret, shares accepted, metrics served.
run_miner
wait_for 300 logs_have "thread pronti" || fail "the miner never became ready: $(podman logs "$name" 2>&1 | tail)"
logs_have "miner-secret.key (new: keep this file" || fail "the first run did not make a new secret"
wait_for 300 simulator_accepted_above 0 || fail "no share accepted: $(podman logs "$name" 2>&1 | tail)"
metrics=$(curl --silent --fail --max-time 10 "http://127.0.0.1:$metrics_port/metrics") ||
    fail "/metrics did not answer"
grep -q '^qor_miner_build_info{mode="local_sign",version="[0-9.]*",worker="container-test"} 1$' <<<"$metrics" ||
    fail "/metrics lacks the build information: $(head -c 1000 <<<"$metrics")"
grep -q '^qor_miner_hashes_total' <<<"$metrics" || fail "/metrics lacks the hash counters"
# QOR_THREADS and each URL of QOR_BACKUP_POOLS reached the miner.
grep -qx 'qor_miner_threads 1' <<<"$metrics" &&
    grep -qx 'qor_miner_pool_active{pool="127.0.0.1:1"} 0' <<<"$metrics" &&
    grep -qx 'qor_miner_pool_active{pool="localhost:1"} 0' <<<"$metrics" ||
    fail "/metrics: $(grep -E '^qor_miner_(threads|pool_active)' <<<"$metrics")"
# Inside the container, the miner is the entry script's process itself, as the account 10001.
first_process=$(podman inspect --format '{{.State.Pid}}' "$name")
[ "$(ps -o uid=,comm= -p "$first_process" | xargs)" = "10001 qor-pool-miner" ] ||
    fail "the container's first process: $(ps -o uid=,comm= -p "$first_process")"
secret_path=$(podman volume inspect --format '{{.Mountpoint}}' "$volume")/miner-secret.key
[ "$(stat -c '%a %u' "$secret_path")" = "600 10001" ] || fail "the secret: $(stat -c '%a %u' "$secret_path")"
secret=$(cat "$secret_path")
stop_with_sigterm first
first_accepted=$(simulator_counter accepted)
[ "$(simulator_counter seeds)" = 1 ] || fail "the simulator handed out $(simulator_counter seeds) seeds"

# A new container on the same volume: the secret is loaded, the pool hands out no new seed (the
# same secret, hence the same mining key) and accepts its shares.
run_miner
wait_for 300 logs_have "thread pronti" || fail "the second miner never became ready"
logs_have "miner-secret.key (loaded)" || fail "the second run did not load the secret: $(podman logs "$name" 2>&1 | head -n 12)"
wait_for 300 simulator_accepted_above "$first_accepted" || fail "the second run had no share accepted"
stop_with_sigterm second
[ "$(cat "$secret_path")" = "$secret" ] || fail "the secret changed"
[ "$(simulator_counter seeds)" = 1 ] || fail "the second run got a new mining key"
[ "$(simulator_counter rejected)" = 0 ] || fail "the simulator rejected shares"
note "accepted: $first_accepted in the first container, $(simulator_counter accepted) in all"
