#!/usr/bin/env bash
# Builds the Debian package from the normal build folder with CPack and checks it as a user
# meets it: lintian without errors, the systemd unit accepted by systemd-analyze (and its
# exposure score), installation with apt-get, the self-test and both manual pages from the
# installed files, the unit's command line with the example settings filled in mining against
# the pool simulator on 127.0.0.1 (stopped by --batches, then by SIGTERM after a restart) with
# its monitoring listener scraped meanwhile, and removal and purge leaving nothing behind. Needs root (it installs the package) and no running
# systemd. Usage: scripts/package-check.sh [BUILD_DIR]   (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
package=qor-pool-miner
unit=/lib/systemd/system/qor-pool-miner.service
settings=/etc/qor-pool-miner/qor-pool-miner.conf
# Highest acceptable "systemd-analyze security" exposure of the unit, in tenths (0 best, 100
# worst): the unit scores 1.2 now.
max_exposure_tenths=20

fail() {
    echo "package check: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root: it installs and removes the package"

# apt-get without questions, waiting for another apt or dpkg run to finish instead of failing.
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300 "$@"; }

"$root/scripts/install-packages.sh" lintian systemd man-db groff-base dpkg-dev file openssl \
    util-linux strace

work=$(mktemp -d)
chmod 755 "$work"  # apt and the unprivileged miner read files from here
simulator_pid=""
miner_pid=""
scraper_pid=""
stop_process() {
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
        kill -TERM "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
package_state() { dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | tr -d ' ' || true; }
purge_package() {
    if [[ ! "$(package_state)" =~ ^(un)?$ ]]; then
        apt_get purge "$package" >/dev/null
    fi
}
installed_here=""
cleanup() {
    stop_process "$scraper_pid"
    stop_process "$miner_pid"
    stop_process "$simulator_pid"
    [ -z "$installed_here" ] || purge_package
    rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/setup.sh" "$build" >"$work/setup.log" 2>&1 || {
    cat "$work/setup.log" >&2
    fail "the build failed"
}

# The check purges its own copy at the end: it must not meet an installation (or the settings
# of one) that someone uses.
[[ "$(package_state)" =~ ^(un)?$ ]] ||
    fail "$package is installed here already (state $(package_state)); purge it first, or run on a test machine"

# --- The package --------------------------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log") || {
    cat "$work/cpack.log" >&2
    fail "cpack failed"
}
deb=$(ls "$work"/cpack/${package}_*_amd64.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb --field "$deb" Version Depends Recommends Installed-Size
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print "  " $3 "  " $6}'

# Errors fail the check; warnings and notes are shown.
lintian_status=0
lintian --fail-on error --display-info "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
echo "lintian:"
grep -v "running with root privileges" "$work/lintian.txt" || true
[ "$lintian_status" = 0 ] || fail "lintian reports errors"

# --- Installation -------------------------------------------------------------------------------
installed_here=yes
apt_get install --no-install-recommends "$deb" \
    >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt-get install failed"
}
[ -f "$unit" ] && [ -f "$settings" ] || fail "the unit or the settings file is missing"
rules=/usr/share/qor-pool-miner/prometheus/qor-pool-miner.rules.yml
[ -f "$rules" ] && [ -f "${rules%.yml}.test.yml" ] &&
    [ -f /usr/share/qor-pool-miner/prometheus/prometheus-scrape.yml ] ||
    fail "the Prometheus rules, their tests or the example scrape configuration are missing"
dpkg-query --control-show "$package" conffiles | grep -qx "$settings" ||
    fail "$settings is not a conffile"

systemd-analyze verify "$unit" >"$work/verify.txt" 2>&1 && [ ! -s "$work/verify.txt" ] || {
    cat "$work/verify.txt" >&2
    fail "systemd-analyze verify rejects the unit or warns about it"
}
systemd-analyze security --offline=true --threshold="$max_exposure_tenths" "$unit" >"$work/security.txt" ||
    {
        cat "$work/security.txt" >&2
        fail "the unit's exposure is above $max_exposure_tenths tenths"
    }
grep "Overall exposure level" "$work/security.txt"

self_test=$(cd / && /usr/bin/qor-pool-miner --self-test) || fail "the installed self-test failed"
[ "$self_test" = "VeltranePower consensus self-test PASS" ] || fail "self-test printed: $self_test"

# Both manual pages render without a warning, and their OPTIONS section has an entry for every
# option their program accepts (entry tags are the lines indented by 7 that start with "-").
check_manual() {
    local page=$1 source=$2
    MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/page.txt" 2>"$work/page.err" ||
        fail "man cannot render $page"
    [ ! -s "$work/page.err" ] || {
        cat "$work/page.err" >&2
        fail "man warns about $page"
    }
    awk '/^OPTIONS/ { inside = 1; next } /^[A-Z]/ { inside = 0 } inside && /^       -/' \
        "$work/page.txt" >"$work/entries.txt"
    local option
    for option in $(grep -o '"-[-a-z]*' "$source" | tr -d '"' | sort -u); do
        grep -qE -- "(^|[ ,])$option([ ,]|\$)" "$work/entries.txt" ||
            fail "$page has no entry for $option"
    done
}
manuals=/usr/share/man/man1
if [ ! -e "$manuals/qor-pool-miner.1.gz" ] && dpkg-query -L "$package" | grep -q "^$manuals/"; then
    # A minimised system (dpkg path-exclude) drops manual pages: render the packaged ones.
    echo "note: dpkg left out the manual pages here; checking the copies in the package"
    dpkg-deb -x "$deb" "$work/extracted"
    manuals=$work/extracted/usr/share/man/man1
fi
check_manual "$manuals/qor-pool-miner.1.gz" "$root/app/miner_options.cpp"
check_manual "$manuals/qor-pool-simulator.1.gz" "$root/tools/pool_simulator/main.cpp"

# --- The unit's command line with the example settings filled in --------------------------------
# There is no systemd here: the command line is expanded the way systemd does for the forms the
# unit uses (${NAME}: one argument, $NAME: split at blanks, %S: the state directory root), and
# run as an unprivileged account without new privileges, as DynamicUser= would.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$work/pool-key.pem" -out "$work/pool-cert.pem" 2>/dev/null
chmod 644 "$work/pool-cert.pem"
# Difficulty 8: about one attempt in eight is a share.
/usr/bin/qor-pool-simulator --port 0 --cert "$work/pool-cert.pem" --key "$work/pool-key.pem" \
    --difficulty 8 >"$work/simulator.out" 2>"$work/simulator.err" &
simulator_pid=$!
port=""
for _ in $(seq 1 200); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/simulator.out")
    [ -n "$port" ] && break
    kill -0 "$simulator_pid" 2>/dev/null || fail "the simulator did not start: $(cat "$work/simulator.err")"
    sleep 0.05
done
[ -n "$port" ] || fail "the simulator did not start"

printf 'QSERVICE%s\n' "$(printf '8%.0s' $(seq 1 92))" >"$work/payout-address.txt"
chmod 644 "$work/payout-address.txt"

# Fills in one commented example line of the settings file; each must be there exactly once.
fill_in() {
    local name=$1 value=$2
    [ "$(grep -c "^#$name=" "$work/settings.conf")" = 1 ] || fail "no single example line for $name"
    sed -i "s|^#$name=.*|$name=$value|" "$work/settings.conf"
}
make_settings() {  # pool host, extra options
    cp "$settings" "$work/settings.conf"
    fill_in QOR_POOL "https://$1:$port"
    fill_in QOR_ADDRESS_FILE "$work/payout-address.txt"
    fill_in QOR_WORKER package-check
    fill_in QOR_THREADS 2
    fill_in QOR_CA_FILE "$work/pool-cert.pem"
    fill_in QOR_METRICS "--metrics 127.0.0.1:$metrics_port"
    fill_in QOR_EXTRA_OPTIONS "$2"
}

# The monitoring listener: a port nothing on 127.0.0.1 listens on (from /proc/net/tcp), and a
# plain HTTP/1.1 GET through bash's /dev/tcp, the reply on standard output.
listening_ports() {
    local slot address remote state rest
    while read -r slot address remote state rest; do
        if [ "$state" = 0A ]; then
            echo $((16#${address##*:}))
        fi
    done < <(tail -n +2 /proc/net/tcp)
}
metrics_port=""
used_ports=$(listening_ports)
for candidate in $(shuf -i 20000-60000 -n 50); do
    grep -qx "$candidate" <<<"$used_ports" || { metrics_port=$candidate; break; }
done
[ -n "$metrics_port" ] || fail "no free port for the monitoring listener"
http_get() (
    exec 3<>"/dev/tcp/127.0.0.1/$metrics_port"
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
    timeout 10 cat <&3
)
# Scrapes /metrics every half second while a miner runs, keeping the last complete scrape.
start_scraper() {
    (
        while :; do
            if http_get /metrics >"$work/scrape.tmp" 2>/dev/null &&
                grep -q '^qor_miner_hashes_total ' "$work/scrape.tmp"; then
                mv "$work/scrape.tmp" "$work/scrape.txt"
            fi
            sleep 0.5
        done
    ) &
    scraper_pid=$!
}

# NAME=VALUE assignments, optionally quoted, as systemd reads them (later ones win).
declare -A environment
read_assignments() {
    local line name value
    while IFS= read -r line; do
        [[ $line =~ ^[[:space:]]*([#\;].*)?$ ]] && continue
        [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || fail "cannot read setting: $line"
        name=${BASH_REMATCH[1]}
        value=${BASH_REMATCH[2]}
        [[ $value =~ ^\"(.*)\"$ || $value =~ ^\'(.*)\'$ ]] && value=${BASH_REMATCH[1]}
        environment[$name]=$value
    done
}
unit_setting() {  # the value of one [Service] setting, continuation lines joined
    sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$unit" | sed -n "s/^$1=//p"
}

# Builds the argument vector of ExecStart in the array "command".
expand_exec_start() {
    local state_root=$1 word name value
    [ "$(unit_setting EnvironmentFile)" = "$settings" ] || fail "the unit reads other settings"
    environment=()
    read_assignments < <(unit_setting Environment | tr ' ' '\n')
    read_assignments <"$work/settings.conf"
    command=()
    for word in $(unit_setting ExecStart); do
        if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
            value=${environment[${BASH_REMATCH[1]}]:-}
            for value in $value; do command+=("$value"); done
            continue
        fi
        # Specifiers belong to the unit's text, variables' values are taken as they are.
        word=${word//%S/$state_root}
        [[ $(sed -E 's/\$\{[A-Za-z_][A-Za-z0-9_]*\}//g' <<<"$word") != *[\$%]* ]] ||
            fail "ExecStart uses a form this check does not expand: $word"
        for name in $(grep -oE '\$\{[A-Za-z_][A-Za-z0-9_]*\}' <<<"$word" | tr -d '${}' || true); do
            word=${word//"\${$name}"/${environment[$name]:-}}
        done
        command+=("$word")
    done
    [ "${command[0]}" = /usr/bin/qor-pool-miner ] || fail "ExecStart runs ${command[0]}"
}

# The state directory as systemd makes it for StateDirectory=: owned by the service account.
state_root=$work/var-lib
account=nobody
install -d -m 755 "$state_root"
install -d -m 700 -o "$account" "$state_root/qor-pool-miner"
# As the service account, with the service's umask and no way to gain privileges; the process
# replaces the subshell, so $! is the miner itself.
service_setpriv=(setpriv --reuid="$account" --regid="$(id -g "$account")" --clear-groups
                 --no-new-privs)

# The example settings as shipped do not mine: the miner stops at once with status 1 (which the
# unit does not restart) and makes no secret.
cp "$settings" "$work/settings.conf"
expand_exec_start "$state_root"
status=0
(umask 0077 && cd / && exec timeout 60 "${service_setpriv[@]}" "${command[@]}") \
    >"$work/miner0.out" 2>"$work/miner0.err" || status=$?
[ "$status" = 1 ] && grep -qx "expected http(s)://HOST\[:PORT\]" "$work/miner0.err" ||
    fail "the example settings gave status $status: $(cat "$work/miner0.err")"
[ ! -e "$state_root/qor-pool-miner/miner-secret.key" ] || fail "the example settings made a secret"

# First start: mines until 2 x 512 attempts are done, exits 0, and creates the miner secret. It
# runs under strace, so that what the sandbox of the unit would forbid can be checked below; the
# pool is named "localhost" (127.0.0.1 from /etc/hosts), so name resolution is traced too.
[[ $(getent ahostsv4 localhost | awk 'NR == 1 {print $1}') == 127.* ]] ||
    fail "localhost does not resolve to 127.0.0.0/8 here"
make_settings localhost "--batches 2 --status-interval 2"
expand_exec_start "$state_root"
echo "service command line: ${command[*]}"
install -d -m 700 -o "$account" "$work/trace"
status=0
start_scraper
(umask 0077 && cd / && exec timeout 300 "${service_setpriv[@]}" \
    strace -f -qq -o "$work/trace/miner.trace" "${command[@]}") \
    >"$work/miner1.out" 2>"$work/miner1.err" || status=$?
stop_process "$scraper_pid"
scraper_pid=""
cat "$work/miner1.out"
[ "$status" = 0 ] || fail "the service command line exited with $status: $(cat "$work/miner1.err")"
grep -q "thread pronti" "$work/miner1.out" || fail "the miner never became ready"
secret=$state_root/qor-pool-miner/miner-secret.key
[ "$(stat -c '%a %U %s' "$secret")" = "600 $account 65" ] ||
    fail "miner secret: $(stat -c '%a %U %s' "$secret")"
# The listener answered while the traced miner mined, so its system calls are in the trace.
[ -s "$work/scrape.txt" ] || fail "the monitoring listener was never scraped"
grep -q '^qor_miner_build_info{mode="local_sign",version="[0-9.]*",worker="package-check"} 1$' \
    "$work/scrape.txt" || fail "the scrape lacks the build information: $(head -c 2000 "$work/scrape.txt")"
echo "monitoring: scraped $(grep -c '^qor_miner_' "$work/scrape.txt") series on port $metrics_port"

# The sandbox of the unit, checked against what the miner did: every system call passes its
# SystemCallFilter= lines, every socket is of a family RestrictAddressFamilies= allows, every
# file it wrote, created or removed is in its state directory (ProtectSystem=strict), and no
# memory was made executable after the fact or writable and executable at once
# (MemoryDenyWriteExecute=).
expand_syscalls() {  # the system calls of a list of names and @groups
    local entry
    for entry in "$@"; do
        if [[ $entry == @* ]]; then
            expand_syscalls $(systemd-analyze syscall-filter "$entry" | awk 'NR > 1 && /^    [^#]/ {print $1}')
        else
            echo "$entry"
        fi
    done
}
trace=$work/trace/miner.trace
sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p; s/^[0-9]+ +<\.\.\. ([a-z0-9_]+) resumed>.*/\1/p' "$trace" |
    sort -u >"$work/syscalls-used.txt"
[ "$(wc -l <"$work/syscalls-used.txt")" -gt 10 ] || fail "strace recorded no system calls"
: >"$work/syscalls-allowed.txt"
: >"$work/syscalls-denied.txt"
while read -r filter; do
    if [[ $filter == ~* ]]; then
        expand_syscalls ${filter#\~} >>"$work/syscalls-denied.txt"
    else
        expand_syscalls $filter >>"$work/syscalls-allowed.txt"
    fi
done < <(unit_setting SystemCallFilter)
forbidden=$(grep -vxFf <(sort -u "$work/syscalls-allowed.txt" | grep -vxFf "$work/syscalls-denied.txt") \
    "$work/syscalls-used.txt" || true)
[ -z "$forbidden" ] || fail "SystemCallFilter= would stop the miner's system calls:" $forbidden
families=$(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+),.*/\1/p' "$trace" | sort -u)
[ -n "$families" ] || fail "strace recorded no socket"
for family in $families; do
    [[ " $(unit_setting RestrictAddressFamilies) " == *" $family "* ]] ||
        fail "RestrictAddressFamilies= would refuse the miner's $family socket"
done
written=$(sed -nE -e 's/^[0-9]+ +openat\([^,]*, "([^"]*)", [^)]*O_(WRONLY|RDWR|CREAT).*/\1/p' \
    -e 's/^[0-9]+ +(unlink|mkdir|rmdir)\("([^"]*)".*/\2/p' \
    -e 's/^[0-9]+ +(link|rename|symlink)\("([^"]*)", "([^"]*)".*/\2\n\3/p' "$trace" | sort -u)
for path in $written; do
    [[ $path == "$state_root/qor-pool-miner/"* ]] || fail "the miner wrote outside its state directory: $path"
done
wx=$(grep -E '^[0-9]+ +(mprotect\(.*PROT_EXEC|mmap\(.*(PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE))' "$trace" || true)
[ -z "$wx" ] || fail "MemoryDenyWriteExecute= would refuse: $wx"
echo "sandbox: $(wc -l <"$work/syscalls-used.txt") system calls, sockets ${families//$'\n'/ }," \
    "writes only in the state directory"

# A restart keeps the secret; SIGTERM stops the miner with status 0 within the default 90 s.
make_settings 127.0.0.1 "--status-interval 2"
expand_exec_start "$state_root"
(umask 0077 && cd / && exec "${service_setpriv[@]}" "${command[@]}") \
    >"$work/miner2.out" 2>"$work/miner2.err" &
miner_pid=$!
for _ in $(seq 1 1200); do
    grep -q "thread pronti" "$work/miner2.out" && break
    kill -0 "$miner_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q "thread pronti" "$work/miner2.out" || fail "the restarted miner never became ready"
grep -q "$secret (loaded)" "$work/miner2.out" || fail "the restarted miner did not load its secret"
# Healthy once it hashes and the pool has answered.
for _ in $(seq 1 600); do
    http_get /health 2>/dev/null | grep -q '^ok' && break
    sleep 0.1
done
http_get /health 2>/dev/null | grep -q '^ok' || fail "/health: $(http_get /health 2>&1 | tail -n 1)"
stop_started=$(date +%s)
kill -TERM "$miner_pid"
status=0
for _ in $(seq 1 900); do
    kill -0 "$miner_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$miner_pid" 2>/dev/null && fail "the miner did not stop within 90 s of SIGTERM"
wait "$miner_pid" || status=$?
miner_pid=""
[ "$status" = 0 ] || fail "SIGTERM ended the miner with status $status: $(cat "$work/miner2.err")"
echo "SIGTERM: stopped with status 0 in $(($(date +%s) - stop_started)) s"
! http_get /health >/dev/null 2>&1 || fail "the monitoring listener outlived the miner"

kill -TERM "$simulator_pid"
wait "$simulator_pid" || true
simulator_pid=""
stats=$(tail -n 1 "$work/simulator.out")
counter() { grep -o "\"$1\":[0-9]*" <<<"$stats" | cut -d: -f2; }
echo "simulator: accepted $(counter accepted), rejected $(counter rejected)"
[ "$(counter accepted)" -gt 0 ] || fail "the simulator accepted no share"
[ "$(counter rejected)" = 0 ] || fail "the simulator rejected shares"

# --- Removal ------------------------------------------------------------------------------------
apt_get remove "$package" >/dev/null
[ ! -e /usr/bin/qor-pool-miner ] && [ ! -e "$unit" ] || fail "remove left the programs or the unit"
[ -f "$settings" ] || fail "remove deleted the settings (a conffile stays until purge)"
apt_get purge "$package" >/dev/null
[[ "$(package_state)" =~ ^(un)?$ ]] || fail "dpkg still knows the package after purge"
[ ! -e /etc/qor-pool-miner ] || fail "purge left /etc/qor-pool-miner"
leftovers=$(find /etc/systemd /var/lib/systemd -name '*qor-pool-miner*' 2>/dev/null || true)
[ -z "$leftovers" ] || fail "purge left: $leftovers"
echo "package check passed"
