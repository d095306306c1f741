#!/usr/bin/env bash
# Builds the container image the container tests run, once per test run: a Debian 12 base made
# here with mmdebstrap (no image registry is needed; the base tarball is kept in the build folder
# so that a re-run does not make it again), imported into podman, then
# scripts/container-image.sh on top of it. Prints the image's size and the time taken.
# Usage: container_image_build.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
. "$root/tests/packaging/packaging_test_lib.sh"
use_test_podman "$build"
require_commands mmdebstrap
started=$SECONDS

base_tar=$build/container/debian-bookworm-base.tar
base_image=localhost/qor-test-base:bookworm
if [ ! -s "$base_tar" ]; then
    mmdebstrap --quiet --variant=apt --include=ca-certificates --format=tar bookworm \
        "$base_tar.part" || fail "mmdebstrap could not make the Debian 12 base"
    mv "$base_tar.part" "$base_tar"
    podman rmi --force "$base_image" >/dev/null 2>&1 || true
fi
# An imported image has no PATH of its own.
if ! podman image exists "$base_image"; then
    podman import --quiet \
        --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
        "$base_tar" "$base_image" >/dev/null || fail "podman import failed"
fi

# The image an earlier run left, removed once a new one has its name (it would stay unnamed).
earlier=$(podman image inspect --format '{{.Id}}' "qor-pool-miner:$(project_version)" 2>/dev/null || true)
image=$(QOR_BUILD_DIR=$build CONTAINER_ENGINE=podman "$root/scripts/container-image.sh" "$base_image" |
    tail -n 1) || fail "scripts/container-image.sh failed"
[ "$image" = "qor-pool-miner:$(project_version)" ] || fail "the image is named $image"
if [ -n "$earlier" ] && [ "$earlier" != "$(podman image inspect --format '{{.Id}}' "$image")" ]; then
    podman rmi "$earlier" >/dev/null 2>&1 || true
fi

# The image as built: labels, the non-root account, the volume, no compiler.
inspect() { podman image inspect --format "$1" "$image"; }
[ "$(inspect '{{index .Labels "org.opencontainers.image.version"}}')" = "$(project_version)" ] ||
    fail "the image's version label is $(inspect '{{.Labels}}')"
[ "$(inspect '{{index .Labels "org.opencontainers.image.title"}}')" = qor-pool-miner ] &&
    [ "$(inspect '{{index .Labels "org.opencontainers.image.base.name"}}')" = "$base_image" ] ||
    fail "the image's labels: $(inspect '{{.Labels}}')"
[ "$(inspect '{{.Config.User}}')" = 10001:10001 ] || fail "the image runs as $(inspect '{{.Config.User}}')"
[[ "$(inspect '{{.Config.Volumes}}')" == *"/var/lib/qor-pool-miner"* ]] ||
    fail "no volume at /var/lib/qor-pool-miner: $(inspect '{{.Config.Volumes}}')"
compilers=$(podman run --rm --entrypoint /bin/sh "$image" -c \
    'ls /usr/bin/gcc* /usr/bin/g++* /usr/bin/cc /usr/bin/c++ /usr/bin/clang* 2>/dev/null || true')
[ -z "$compilers" ] || fail "the image holds a compiler: $compilers"

size=$(inspect '{{.Size}}')
note "image $image: $((size / 1000000)) MB ($size bytes), built in $((SECONDS - started)) s"
