#!/usr/bin/env bash
# Installs those of the given Debian packages that are missing (nothing when all are there),
# without questions, waiting for another apt or dpkg run to finish instead of failing.
# Usage: scripts/install-packages.sh PACKAGE...
set -euo pipefail
missing=()
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -y -qq -o DPkg::Lock::Timeout=300 "$@"; }
apt_get update
apt_get install --no-install-recommends "${missing[@]}" >&2
