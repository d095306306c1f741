#!/usr/bin/env bash
# Installs Debian's prometheus package, whose server and promtool the monitoring tests run, without
# letting the package start or enable its own service: the tests start their own server on a free
# loopback port, and nothing should listen on 9090 because of them. Does nothing when the package
# is installed already. Usage: scripts/install-prometheus.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dpkg-query -W -f='${Status}' prometheus 2>/dev/null | grep -q "install ok installed" && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# invoke-rc.d and deb-systemd-invoke ask this file whether a package may start its service; 101
# means no. An existing one (container images have one) is left as it is.
policy=/usr/sbin/policy-rc.d
made_policy=""
remove_policy() { [ -z "$made_policy" ] || $sudo rm -f "$policy"; }
trap remove_policy EXIT
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    made_policy=yes
fi
"$root/scripts/install-packages.sh" prometheus
# With systemd running, the package enabled its service for the next boot: undo that.
if [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now prometheus.service >/dev/null 2>&1 || true
fi
