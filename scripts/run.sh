#!/usr/bin/env bash
# Builds the miner and runs it with the given arguments (none: scripts/demo.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Without arguments: a short demonstration against a local pool simulator.
[ $# -gt 0 ] || exec "$root/scripts/demo.sh"
"$root/scripts/setup.sh" --programs "$root/build" >/dev/null
exec "$root/build/app/qor-pool-miner" "$@"
