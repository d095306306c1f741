# shellcheck shell=bash
# Helpers shared by the packaging tests (sourced). Each test is a bash script run by CTest with the
# build folder as its argument; status 77 is a skip (SKIP_RETURN_CODE), printed with the reason.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    echo "SKIP: $*"
    exit 77
}
note() { echo "$*"; }

# Skips unless every named command is there.
require_commands() {
    local command
    for command in "$@"; do
        command -v "$command" >/dev/null || skip "$command is not installed (scripts/test.sh installs it)"
    done
}

# Podman as these tests run it: as root (host network, volumes owned by other accounts), with a
# containers.conf of their own: the runc runtime (crun cannot run on a hybrid cgroup hierarchy)
# and no default ulimits (a nested container may not raise them).
use_test_podman() {  # BUILD_DIR
    [ "$(id -u)" -eq 0 ] || skip "podman here needs root (host network, other accounts' volumes)"
    require_commands podman runc
    mkdir -p "$1/container"
    printf '%s\n' '[containers]' 'default_ulimits = []' '[engine]' 'runtime = "runc"' \
        >"$1/container/containers.conf"
    export CONTAINERS_CONF=$1/container/containers.conf
}

project_version() { sed -n 's/^project(qor-pool-miner VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt"; }

# A TCP port nothing on 127.0.0.1 listens on (from /proc/net/tcp).
free_port() {
    local used="" slot address remote state rest candidate
    while read -r slot address remote state rest; do
        [ "$state" != 0A ] || used+="$((16#${address##*:}))"$'\n'
    done < <(tail -n +2 /proc/net/tcp)
    for candidate in $(shuf -i 20000-60000 -n 50); do
        grep -qx "$candidate" <<<"$used" || {
            echo "$candidate"
            return
        }
    done
    fail "no free port"
}

# Waits up to SECONDS for COMMAND... to succeed.
wait_for() {  # SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}

# The pool simulator on 127.0.0.1 (plain HTTP, or HTTPS with a certificate made here when
# SIMULATOR_TLS=1); sets simulator_pid, simulator_port and simulator_url.
start_simulator() {  # BUILD_DIR WORK_DIR DIFFICULTY
    local tls=()
    local scheme=http
    if [ "${SIMULATOR_TLS:-0}" = 1 ]; then
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
            -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
            -keyout "$2/pool-key.pem" -out "$2/pool-cert.pem" 2>/dev/null
        chmod 644 "$2/pool-cert.pem"
        tls=(--cert "$2/pool-cert.pem" --key "$2/pool-key.pem")
        scheme=https
    fi
    "$1/tools/pool_simulator/qor-pool-simulator" --port 0 --difficulty "$3" "${tls[@]}" \
        >"$2/simulator.out" 2>"$2/simulator.err" &
    simulator_pid=$!
    wait_for 30 grep -q '^listening 127\.0\.0\.1:' "$2/simulator.out" || fail "the simulator did not start: $(cat "$2/simulator.err")"
    simulator_port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$2/simulator.out")
    simulator_url=$scheme://127.0.0.1:$simulator_port
}
# One counter of the simulator's /stats.
simulator_counter() {  # NAME
    curl --silent --fail --insecure --max-time 5 "$simulator_url/stats" | jq -e ".$1"
}
simulator_accepted_above() { [ "$(simulator_counter accepted)" -gt "$1" ] 2>/dev/null; }
stop_pid() {
    if [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; then
        kill -TERM "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}

# A payout address of the full form, accepted by the simulator.
test_address() { printf 'QSERVICE%s' "$(printf '8%.0s' $(seq 1 92))"; }
