#!/usr/bin/env bash
# Installs the Debian packages the miner needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [--programs] [BUILD_DIR [CMAKE_ARGS...]]   (default build folder: build/)
# Without --programs: every target, the test programs and the micro-benchmarks included.
# --programs: only the miner and the pool simulator, without the test-only packages; a build
# folder configured here for the first time leaves the tests and the micro-benchmarks out, one
# configured before keeps its settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

programs=false
if [ "${1:-}" = "--programs" ]; then
    programs=true
    shift
fi

packages=(g++ cmake make pkg-config openssl libssl-dev
    libboost-dev libboost-system-dev libboost-context-dev libboost-coroutine-dev
    prometheus-cpp-dev libsystemd-dev libyaml-cpp-dev libcrypt-dev)
$programs || packages+=(libgtest-dev libbenchmark-dev)
"$root/scripts/install-packages.sh" "${packages[@]}"

build=${1:-$root/build}
shift || true
if $programs; then
    if [ -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" "$@" >/dev/null
    else
        cmake -S "$root" -B "$build" -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCHMARKS=OFF "$@" >/dev/null
    fi
    cmake --build "$build" -j"$(nproc)" --target qor-pool-miner qor-pool-simulator >&2
else
    # A folder first set up with --programs gets the tests and benchmarks now.
    cmake -S "$root" -B "$build" -DQOR_BUILD_TESTS=ON -DQOR_BUILD_BENCHMARKS=ON "$@" >/dev/null
    cmake --build "$build" -j"$(nproc)" >&2
fi
