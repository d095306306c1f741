#!/usr/bin/env bash
# Installs the Debian packages the miner needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [BUILD_DIR [CMAKE_ARGS...]]   (default build directory: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-packages.sh" g++ cmake make pkg-config openssl libssl-dev \
    libboost-dev libboost-system-dev libboost-context-dev libboost-coroutine-dev \
    prometheus-cpp-dev libsystemd-dev libyaml-cpp-dev libcrypt-dev libgtest-dev libbenchmark-dev

build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" >&2
