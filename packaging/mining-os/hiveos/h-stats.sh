#!/usr/bin/env bash
# Sourced by the HiveOS agent: sets khs (the rig's hash rate in kH/s) and stats (JSON) from the
# miner's /status. When the miner does not answer, both hold zero figures.
qor_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$qor_here/h-manifest.conf"

qor_status=$(curl --silent --fail --max-time 3 "http://127.0.0.1:$QOR_STATUS_PORT/status" 2>/dev/null)
if [ -z "$qor_status" ] || ! jq -e 'type == "object"' <<<"$qor_status" >/dev/null 2>&1; then
    qor_status='{}'
fi
qor_temp=0
if [ -r /sys/class/thermal/thermal_zone0/temp ]; then
    qor_temp=$(($(cat /sys/class/thermal/thermal_zone0/temp 2>/dev/null || echo 0) / 1000))
fi
# One entry per hashing thread in hs, temp, fan and bus_numbers (a CPU has no bus number);
# rejected shares count the stale ones too.
stats=$(jq -c --argjson temp "$qor_temp" --arg version "$CUSTOM_VERSION" '
    (.thread_hash_rates // []) as $threads
    | {hs: $threads, hs_units: "hs",
       temp: [$threads[] | $temp], fan: [$threads[] | 0],
       uptime: (.uptime_seconds // 0 | floor),
       ar: [(.shares.accepted // 0), ((.shares.rejected // 0) + (.shares.stale // 0))],
       algo: "veltranepower", ver: (.version // $version),
       bus_numbers: [$threads[] | null]}' <<<"$qor_status")
khs=$(jq -r '(.hash_rate_60s // 0) / 1000' <<<"$qor_status")
# Without jq: the zero figures all the same.
[ -n "$stats" ] || stats='{"hs":[],"hs_units":"hs","temp":[],"fan":[],"uptime":0,"ar":[0,0],"algo":"veltranepower","ver":"'$CUSTOM_VERSION'","bus_numbers":[]}'
[ -n "$khs" ] || khs=0
unset qor_here qor_status qor_temp
