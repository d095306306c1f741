#!/usr/bin/env bash
# Builds the container image qor-pool-miner:VERSION from this checkout: makes the Debian package
# in the build folder first when it is missing or older than the programs (scripts/setup.sh,
# then cpack), then builds packaging/container/Containerfile on top of BASE with podman (or
# docker when podman is missing; CONTAINER_ENGINE chooses). Prints the image's name last.
# Usage: scripts/container-image.sh [BASE]   (default debian:bookworm-slim; QOR_BUILD_DIR
# chooses the build folder, default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
base=${1:-debian:bookworm-slim}

fail() {
    echo "container image: $*" >&2
    exit 1
}
engine=${CONTAINER_ENGINE:-}
if [ -z "$engine" ]; then
    for candidate in podman docker; do
        if command -v "$candidate" >/dev/null; then
            engine=$candidate
            break
        fi
    done
fi
[ -n "$engine" ] || fail "neither podman nor docker is installed"

version=$(sed -n 's/^project(qor-pool-miner VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
deb=$build/qor-pool-miner_${version}_amd64.deb
miner=$build/app/qor-pool-miner
if [ ! -f "$deb" ] || [ ! -f "$miner" ] || [ "$miner" -nt "$deb" ]; then
    "$root/scripts/setup.sh" "$build" >&2
    (cd "$build" && cpack -G DEB >&2) || fail "cpack failed"
fi
[ -f "$deb" ] || fail "cpack made no $deb"

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
cp "$deb" "$context/qor-pool-miner.deb"
cp "$root/packaging/container/Containerfile" "$root/packaging/container/qor-pool-miner-entry" \
    "$context/"
revision=$(git -C "$root" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
image=qor-pool-miner:$version
# The host's network: apt in the build reaches the Debian mirrors the host uses.
"$engine" build --network=host --file "$context/Containerfile" --build-arg "BASE=$base" \
    --build-arg "VERSION=$version" --build-arg "REVISION=$revision" --tag "$image" "$context" >&2
echo "$image"
