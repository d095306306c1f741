#!/usr/bin/env bash
# Mines for a while against three pool simulators over TLS at once: one reached directly, one
# through dante (socks5h, user and password) and one through tinyproxy (HTTP CONNECT, Basic), each
# proxy started here on 127.0.0.1 with its own configuration. Then prints, per way, the pool's
# connections and requests per minute (keep-alive through the tunnel keeps the connections few)
# and the CPU time per request and per accepted share of the miner and of the proxy.
# Needs root (dante's user/password method checks a throw-away system account made here) and
# the built tree (scripts/setup.sh).
# Usage: scripts/proxy-soak.sh [SECONDS]   (default 300)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
seconds=${1:-300}
"$root/scripts/install-packages.sh" dante-server tinyproxy

work=$(mktemp -d)
user=qorsoak
password=Soak-pass-1
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    userdel "$user" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
useradd -M -s /usr/sbin/nologin "$user"
echo "$user:$password" | chpasswd

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/pool-key.pem" -out "$work/pool-cert.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts a command in a process group of its own (its CPU time is summed over the group).
start() {
    setsid "$@" &
    pids+=($!)
}

declare -A sim_port
for way in direct socks5h http; do
    start "$build/tools/pool_simulator/qor-pool-simulator" --bind 127.0.0.1 --port 0 \
        --cert "$work/pool-cert.pem" --key "$work/pool-key.pem" --difficulty 64 \
        >"$work/sim-$way.out" 2>&1
    for _ in $(seq 1 200); do
        sim_port[$way]=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim-$way.out")
        [ -n "${sim_port[$way]}" ] && break
        sleep 0.05
    done
done

dante_port=$(free_port)
cat >"$work/danted.conf" <<CONF
logoutput: $work/danted.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: username
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass {
 from: 127.0.0.0/8 to: 0.0.0.0/0
 command: connect
}
CONF
start /usr/sbin/danted -f "$work/danted.conf" -p "$work/danted.pid" -N 1
dante_group=${pids[-1]}
tiny_port=$(free_port)
cat >"$work/tinyproxy.conf" <<CONF
Port $tiny_port
Listen 127.0.0.1
Timeout 600
MaxClients 64
Allow 127.0.0.1
ConnectPort ${sim_port[http]}
BasicAuth $user $password
LogLevel Warning
PidFile "$work/tinyproxy.pid"
CONF
start /usr/bin/tinyproxy -d -c "$work/tinyproxy.conf"
tiny_group=${pids[-1]}
sleep 1

declare -A proxy=([direct]="" [socks5h]="socks5h://$user:$password@127.0.0.1:$dante_port"
                  [http]="http://$user:$password@127.0.0.1:$tiny_port")
declare -A miner_group
address="QSOAK$(printf '7%.0s' $(seq 1 95))"
for way in direct socks5h http; do
    start "$build/app/qor-pool-miner" --pool "https://localhost:${sim_port[$way]}" \
        --ca-file "$work/pool-cert.pem" --address "$address" --worker "soak-$way" \
        --secret-file "$work/miner-secret-$way.key" -t 1 --status-interval 600 \
        --proxy "${proxy[$way]}" >"$work/miner-$way.out" 2>&1
    miner_group[$way]=${pids[-1]}
done

sleep "$seconds"

# CPU seconds (user and system) of a process group's living processes so far.
group_cpu() {
    local ticks=0 stat fields
    for stat in /proc/[0-9]*/stat; do
        stat=$(cat "$stat" 2>/dev/null) || continue
        read -r -a fields <<<"${stat##*) }"  # from the state on: pgrp is [2], utime [11]
        [ "${fields[2]}" = "$1" ] && ticks=$((ticks + fields[11] + fields[12]))
    done
    awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}
stat_of() { grep -o "\"$2\":[0-9]*" <<<"$1" | head -n 1 | cut -d: -f2; }
printf '%-8s %8s %9s %9s %8s %10s %12s %12s %12s\n' way conn/min req/min accepted \
    failures "miner s" "miner ms/sh" "proxy s" "proxy ms/req"
for way in direct socks5h http; do
    miner_cpu=$(group_cpu "${miner_group[$way]}")
    proxy_cpu=0
    [ "$way" = socks5h ] && proxy_cpu=$(group_cpu "$dante_group")
    [ "$way" = http ] && proxy_cpu=$(group_cpu "$tiny_group")
    stats=$(curl -s --cacert "$work/pool-cert.pem" -X POST -d '{}' \
        "https://localhost:${sim_port[$way]}/stats")
    connections=$(stat_of "$stats" connections)
    requests=$(stat_of "$stats" requests)
    accepted=$(stat_of "$stats" accepted)
    failures=$(grep -c "reconnecting\|unavailable" "$work/miner-$way.out" || true)
    # The stats request just made is the pool's last connection and request: not the miner's.
    awk -v w="$way" -v c="$((connections - 1))" -v r="$((requests - 1))" -v a="$accepted" \
        -v f="$failures" -v m="$miner_cpu" -v p="$proxy_cpu" -v s="$seconds" 'BEGIN {
        printf "%-8s %8.2f %9.1f %9d %8d %10.2f %12.2f %12.2f %12.3f\n", w, c * 60 / s, r * 60 / s,
            a, f, m, m * 1000 / a, p, p * 1000 / r }'
done
