#!/usr/bin/env bash
# Builds the miner and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build" >/dev/null
exec "$root/build/app/qor-pool-miner" "$@"
