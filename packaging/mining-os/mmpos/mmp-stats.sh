#!/usr/bin/env bash
# Prints the rig's figures for mmpOS as one JSON object from the miner's /status; zero figures
# when the miner does not answer. Exits 0 either way.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/mmp-external.conf"

status=$(curl --silent --fail --max-time 3 "http://127.0.0.1:$QOR_STATUS_PORT/status" 2>/dev/null)
if [ -z "$status" ] || ! jq -e 'type == "object"' <<<"$status" >/dev/null 2>&1; then
    status='{}'
fi
# The whole CPU is one device; stale shares are the invalid ones.
jq -c --arg name "$EXTERNAL_NAME" --arg version "$EXTERNAL_VERSION" '
    {busid: ["cpu"], hash: [(.hash_rate_60s // 0)], units: "hs",
     air: [(.shares.accepted // 0), (.shares.stale // 0), (.shares.rejected // 0)],
     miner_name: $name, miner_version: (.version // $version)}' <<<"$status" ||
    printf '{"busid":["cpu"],"hash":[0],"units":"hs","air":[0,0,0],"miner_name":"%s","miner_version":"%s"}\n' \
        "$EXTERNAL_NAME" "$EXTERNAL_VERSION"
exit 0
