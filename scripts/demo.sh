#!/usr/bin/env bash
# A short demonstration that needs no real pool: builds the miner, starts the pool simulator on
# 127.0.0.1 with a certificate made just now, mines against it over TLS for a short while, and
# prints the simulator's counters (every share it counts as accepted passed its full check:
# signature, proof of work, difficulty and nonce range).
# Usage: scripts/demo.sh [EXTRA MINER OPTIONS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build

"$root/scripts/setup.sh" --programs "$build" >/dev/null

work=$(mktemp -d)
simulator_pid=""
cleanup() {
    if [ -n "$simulator_pid" ] && kill -0 "$simulator_pid" 2>/dev/null; then
        kill -TERM "$simulator_pid" 2>/dev/null || true
        wait "$simulator_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A throw-away certificate for 127.0.0.1, trusted by the miner through --ca-file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/pool-key.pem" -out "$work/pool-cert.pem" 2>/dev/null

# Difficulty 8: about one attempt in eight is a share, so shares show up within seconds.
"$build/tools/pool_simulator/qor-pool-simulator" --bind 127.0.0.1 --port 0 \
    --cert "$work/pool-cert.pem" --key "$work/pool-key.pem" --difficulty 8 \
    >"$work/simulator.out" 2>"$work/simulator.err" &
simulator_pid=$!
port=""
for _ in $(seq 1 200); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/simulator.out")
    [ -n "$port" ] && break
    kill -0 "$simulator_pid" 2>/dev/null || { cat "$work/simulator.err" >&2; exit 1; }
    sleep 0.05
done
[ -n "$port" ] || { echo "the pool simulator did not start" >&2; exit 1; }

echo "Pool simulator on https://127.0.0.1:$port (certificate made for this run)."
echo "Mining against it with 2 threads until 3 x 512 attempts are done..."
# A full payout address is 100..6000 letters and digits; the simulator pays nobody.
address="QDEMO$(printf '7%.0s' $(seq 1 95))"
"$build/app/qor-pool-miner" --pool "https://127.0.0.1:$port" --ca-file "$work/pool-cert.pem" \
    --address "$address" --worker demo-rig --secret-file "$work/miner-secret.key" \
    -t 2 --batches 3 --status-interval 2 "$@"

kill -TERM "$simulator_pid"
wait "$simulator_pid" || true
simulator_pid=""
echo
echo "Pool simulator counters (each accepted share passed the full check):"
stats=$(tail -n 1 "$work/simulator.out")
for member in work_requests share_requests accepted rejected duplicates; do
    printf '  %-15s %s\n' "$member" "$(grep -o "\"$member\":[0-9]*" <<<"$stats" | cut -d: -f2)"
done
