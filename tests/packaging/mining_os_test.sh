#!/usr/bin/env bash
# The HiveOS and mmpOS packages as those systems use them: each archive unpacked into the
# system's miner folder (here under a folder of the test), HiveOS's h-config.sh and h-run.sh
# run with the variables a flight sheet sets, the mmpOS bundle run with a profile's options,
# both against the pool simulator on 127.0.0.1; the stats scripts then report every figure
# (hash rate within 15 % of the miner's own status line, accepted shares equal to /status), and
# zero figures with status 0 once the miners are stopped.
# Usage: mining_os_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
. "$root/tests/packaging/packaging_test_lib.sh"
require_commands curl jq tar
version=$(project_version)

work=$(mktemp -d)
simulator_pid=""
hive_pid=""
mmp_pid=""
# Stops the process group of a miner started with setsid, and waits until all of it is gone: the
# shell of h-run.sh ends at once, the miner only once its queued shares are sent.
stop_group() {
    if [ -n "$1" ] && kill -0 -- "-$1" 2>/dev/null; then
        kill -TERM -- "-$1" 2>/dev/null || true
        wait_for 60 eval "! kill -0 -- -$1 2>/dev/null" || kill -KILL -- "-$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop_group "$hive_pid"
    stop_group "$mmp_pid"
    stop_pid "$simulator_pid"
    rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/mining-os-packages.sh" "$build" >"$work/packages.out" || fail "mining-os-packages.sh failed"
hive_archive=$build/qor-pool-miner-$version.tar.gz
mmp_archive=$build/qor-pool-miner-mmpos-$version.tar.gz
[ -s "$hive_archive" ] && [ -s "$mmp_archive" ] || fail "the archives are missing: $(cat "$work/packages.out")"

# HiveOS unpacks into /hive/miners/custom/; the manifest's own paths are moved under the test's
# folder.
hive=$work/hive/miners/custom
mkdir -p "$hive"
tar -xzf "$hive_archive" -C "$hive"
hive_miner=$hive/qor-pool-miner
for file in h-manifest.conf h-config.sh h-run.sh h-stats.sh qor-pool-miner bin/qor-pool-miner; do
    [ -f "$hive_miner/$file" ] || fail "the HiveOS package lacks $file"
done
manifest=$hive_miner/h-manifest.conf
for name in CUSTOM_NAME CUSTOM_VERSION CUSTOM_CONFIG_FILENAME CUSTOM_LOG_BASENAME; do
    grep -q "^$name=" "$manifest" || fail "h-manifest.conf lacks $name"
done
grep -qx "CUSTOM_VERSION=$version" "$manifest" || fail "h-manifest.conf: $(grep VERSION "$manifest")"
sed -i -e "s|/hive/|$work/hive/|" -e "s|/var/log/miner/|$work/log/|" \
    -e "s|/hive-config/|$work/hive-config/|" "$manifest"

mmp=$work/mmpos/miners
mkdir -p "$mmp"
tar -xzf "$mmp_archive" -C "$mmp"
mmp_miner=$mmp/qor-pool-miner
for file in mmp-external.conf mmp-stats.sh qor-pool-miner bin/qor-pool-miner; do
    [ -f "$mmp_miner/$file" ] || fail "the mmpOS package lacks $file"
done
grep -qx "EXTERNAL_NAME=qor-pool-miner" "$mmp_miner/mmp-external.conf" &&
    grep -qx "EXTERNAL_VERSION=$version" "$mmp_miner/mmp-external.conf" ||
    fail "mmp-external.conf: $(cat "$mmp_miner/mmp-external.conf")"

# Shares are rare (difficulty 200: one in 1 to 5 s per thread) so that /status and the stats
# scripts can be read between two of them.
start_simulator "$build" "$work" 200
hive_port=$(free_port)
mmp_port=$(free_port)
[ "$hive_port" != "$mmp_port" ] || mmp_port=$(free_port)

# The flight sheet's variables; a blank separates the pool from a backup pool.
(
    export CUSTOM_URL="$simulator_url http://127.0.0.1:1" CUSTOM_TEMPLATE="$(test_address)" \
        CUSTOM_PASS=x WORKER_NAME="hive rig/1" CUSTOM_USER_CONFIG="--threads 1 --status-interval 60"
    cd "$hive_miner" && bash ./h-config.sh
) || fail "h-config.sh failed"
options_file=$(. "$manifest" && echo "$CUSTOM_CONFIG_FILENAME")
expected=(--pool "$simulator_url" --backup-pool http://127.0.0.1:1 --address "$(test_address)"
          --worker hive_rig_1 --secret-file "$work/hive-config/qor-pool-miner/miner-secret.key"
          --threads 1 --status-interval 60)
[ "$(cat "$options_file")" = "$(printf '%s\n' "${expected[@]}")" ] ||
    fail "h-config.sh wrote: $(cat "$options_file")"

(cd "$hive_miner" && QOR_STATUS_PORT=$hive_port exec setsid ./h-run.sh >"$work/hive.out" 2>&1) &
hive_pid=$!
(cd "$mmp_miner" && exec setsid ./qor-pool-miner --pool "$simulator_url" --address "$(test_address)" \
    --worker mmp-rig --threads 1 --status-interval 60 --secret-file "$work/mmp-secret.key" \
    --metrics "127.0.0.1:$mmp_port" >"$work/mmp.out" 2>&1) &
mmp_pid=$!

hive_log=$work/log/qor-pool-miner/qor-pool-miner.log
status_line() {  # LOG: the rate of the newest status line
    sed -nE 's/^[0-9:]{8}  ([0-9]+) H\/s   height [0-9]+   shares [0-9]+ accepted$/\1/p' "$1" | tail -n 1
}
has_status_line() { [ -n "$(status_line "$1")" ]; }
wait_for 300 has_status_line "$hive_log" || fail "no status line from the HiveOS miner: $(tail "$work/hive.out")"
wait_for 60 has_status_line "$work/mmp.out" || fail "no status line from the mmpOS miner: $(tail "$work/mmp.out")"

status_of() { curl --silent --fail --max-time 5 "http://127.0.0.1:$1/status"; }
has_accepted() { [ "$(status_of "$1" | jq .shares.accepted)" -gt 0 ] 2>/dev/null; }
wait_for 120 has_accepted "$hive_port" || fail "the HiveOS miner had no share accepted"
wait_for 120 has_accepted "$mmp_port" || fail "the mmpOS miner had no share accepted"
hive_stats() { (cd "$hive_miner" && QOR_STATUS_PORT=$hive_port && . ./h-stats.sh && jq -cn --arg khs "$khs" --argjson stats "$stats" '{khs: $khs, stats: $stats}'); }
mmp_stats() { (cd "$mmp_miner" && QOR_STATUS_PORT=$mmp_port ./mmp-stats.sh); }
# The stats between two reads of /status that agree on the shares.
read_consistently() {  # PORT STATS_FUNCTION: sets before and reported
    local attempt after
    for attempt in 1 2 3 4 5; do
        before=$(status_of "$1") || fail "/status did not answer"
        reported=$("$2") || fail "$2 failed"
        after=$(status_of "$1") || fail "/status did not answer"
        [ "$(jq -c .shares <<<"$before")" = "$(jq -c .shares <<<"$after")" ] && return
    done
    fail "the shares changed during every read"
}
within_15_percent() {  # REPORTED LINE
    awk -v r="$1" -v l="$2" 'BEGIN { exit !(l > 0 && r >= 0.85 * l && r <= 1.15 * l) }'
}

# HiveOS: khs and stats.
read_consistently "$hive_port" hive_stats
line_rate=$(status_line "$hive_log")
note "HiveOS: status line $line_rate H/s, h-stats: $reported"
khs=$(jq -r .khs <<<"$reported")
within_15_percent "$(awk -v k="$khs" 'BEGIN { print k * 1000 }')" "$line_rate" ||
    fail "khs $khs against the status line's $line_rate H/s"
jq -e --argjson status "$before" --arg version "$version" '.stats
    | (.hs | length) == 1 and (.hs[0] > 0) and .hs_units == "hs"
      and (.temp | length) == 1 and (.temp[0] | type) == "number"
      and .fan == [0] and .bus_numbers == [null]
      and .uptime > 0 and .uptime <= $status.uptime_seconds + 1
      and .ar == [$status.shares.accepted, $status.shares.rejected + $status.shares.stale]
      and .ar[0] > 0
      and .algo == "veltranepower" and .ver == $version' <<<"$reported" >/dev/null ||
    fail "h-stats.sh: $reported against /status $before"
within_15_percent "$(jq -r '.stats.hs[0]' <<<"$reported")" "$line_rate" ||
    fail "the thread's rate against the status line's $line_rate H/s"

# mmpOS.
read_consistently "$mmp_port" mmp_stats
line_rate=$(status_line "$work/mmp.out")
note "mmpOS: status line $line_rate H/s, mmp-stats: $reported"
within_15_percent "$(jq -r '.hash[0]' <<<"$reported")" "$line_rate" ||
    fail "mmp-stats.sh's hash against the status line's $line_rate H/s"
jq -e --argjson status "$before" --arg version "$version" '
    .busid == ["cpu"] and (.hash | length) == 1 and .units == "hs"
    and .air == [$status.shares.accepted, $status.shares.stale, $status.shares.rejected]
    and .air[0] > 0 and .miner_name == "qor-pool-miner" and .miner_version == $version' \
    <<<"$reported" >/dev/null || fail "mmp-stats.sh: $reported against /status $before"

# Stopped miners: zero figures, status 0, nothing on standard error.
stop_group "$hive_pid"
stop_group "$mmp_pid"
hive_pid=""
mmp_pid=""
reported=$(hive_stats 2>"$work/stats.err") || fail "h-stats.sh failed without a miner"
[ ! -s "$work/stats.err" ] || fail "h-stats.sh without a miner: $(cat "$work/stats.err")"
jq -e '.khs == "0" and .stats.hs == [] and .stats.ar == [0, 0] and .stats.uptime == 0
       and .stats.hs_units == "hs" and .stats.algo == "veltranepower"' <<<"$reported" >/dev/null ||
    fail "h-stats.sh without a miner: $reported"
reported=$(mmp_stats 2>"$work/stats.err") || fail "mmp-stats.sh failed without a miner"
[ ! -s "$work/stats.err" ] || fail "mmp-stats.sh without a miner: $(cat "$work/stats.err")"
jq -e '.busid == ["cpu"] and .hash == [0] and .air == [0, 0, 0] and .units == "hs"' \
    <<<"$reported" >/dev/null || fail "mmp-stats.sh without a miner: $reported"
note "stopped: h-stats $(hive_stats), mmp-stats $reported"
