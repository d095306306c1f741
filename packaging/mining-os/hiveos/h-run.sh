#!/usr/bin/env bash
# Runs the miner with the options h-config.sh wrote and its monitoring on 127.0.0.1 for
# h-stats.sh, appending what it prints to the log HiveOS shows.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/h-manifest.conf"

[ -s "$CUSTOM_CONFIG_FILENAME" ] || {
    echo "qor-pool-miner: no $CUSTOM_CONFIG_FILENAME; run h-config.sh first" >&2
    exit 1
}
mapfile -t options <"$CUSTOM_CONFIG_FILENAME"
mkdir -p "$(dirname "$CUSTOM_LOG_BASENAME")" "$(dirname "$QOR_SECRET_FILE")"
cd "$here" || exit 1
"$here/qor-pool-miner" "${options[@]}" --metrics "127.0.0.1:$QOR_STATUS_PORT" 2>&1 |
    tee --append "$CUSTOM_LOG_BASENAME.log"
