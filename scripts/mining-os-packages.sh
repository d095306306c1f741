#!/usr/bin/env bash
# Makes the custom-miner packages of the two mining operating systems in the build folder:
# qor-pool-miner-VERSION.tar.gz for HiveOS and qor-pool-miner-mmpos-VERSION.tar.gz for mmpOS.
# Each holds the folder qor-pool-miner/ with the stripped miner (bin/), the shared libraries it
# needs beyond the C library (lib/, as a mining OS may lack them or have other versions), the
# script qor-pool-miner that runs the one with the others, and that system's scripts from
# packaging/mining-os/. Builds the miner first when it is missing.
# Usage: scripts/mining-os-packages.sh [BUILD_DIR]   (default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

fail() {
    echo "mining-OS packages: $*" >&2
    exit 1
}
version=$(sed -n 's/^project(qor-pool-miner VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
miner=$build/app/qor-pool-miner
if [ ! -x "$miner" ]; then
    "$root/scripts/setup.sh" "$build" >&2
fi
[ -x "$miner" ] || fail "no $miner"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The miner and its libraries; the C library's own (libc, libm, the loader...) stay the
# system's, since they must match the system's loader.
fill_folder() {  # FOLDER
    install -d "$1/bin" "$1/lib"
    install -m 755 "$miner" "$1/bin/qor-pool-miner"
    strip --strip-unneeded "$1/bin/qor-pool-miner"
    install -m 755 "$root/packaging/mining-os/qor-pool-miner" "$1/qor-pool-miner"
    local library
    for library in $(ldd "$miner" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'); do
        case $(basename "$library") in
        libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld-linux*) ;;
        *) install -m 644 "$(readlink -f "$library")" "$1/lib/$(basename "$library")" ;;
        esac
    done
}
# Copies the scripts of one system, with the version filled in.
add_scripts() {  # SOURCE_FOLDER FOLDER
    local file
    for file in "$1"/*; do
        sed "s/@VERSION@/$version/" "$file" >"$2/$(basename "$file")"
        chmod --reference="$file" "$2/$(basename "$file")"
    done
}
# The same bytes from the same files: sorted names, no owners, the commit's time.
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
archive() {  # FOLDER_PARENT OUTPUT
    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
        -C "$1" -cf - qor-pool-miner | gzip -n -9 >"$2"
}

mkdir -p "$work/hiveos/qor-pool-miner" "$work/mmpos/qor-pool-miner"
fill_folder "$work/hiveos/qor-pool-miner"
add_scripts "$root/packaging/mining-os/hiveos" "$work/hiveos/qor-pool-miner"
archive "$work/hiveos" "$build/qor-pool-miner-$version.tar.gz"
fill_folder "$work/mmpos/qor-pool-miner"
add_scripts "$root/packaging/mining-os/mmpos" "$work/mmpos/qor-pool-miner"
archive "$work/mmpos" "$build/qor-pool-miner-mmpos-$version.tar.gz"
echo "$build/qor-pool-miner-$version.tar.gz"
echo "$build/qor-pool-miner-mmpos-$version.tar.gz"
