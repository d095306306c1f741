#!/usr/bin/env bash
# Builds and runs every test: once as released (gcc), once more with clang's AddressSanitizer,
# UndefinedBehaviorSanitizer and lock-annotation check in a build folder of its own, then each
# fuzz target for a short time (scripts/fuzz.sh, clang's libFuzzer) and the threaded unit suites
# under ThreadSanitizer (gcc).
# Any failure, sanitizer report or fuzz finding fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# The monitoring tests run promtool and a Prometheus server of their own.
"$root/scripts/install-prometheus.sh"
# The packaging tests build the container image on a Debian 12 base made with mmdebstrap, run it
# with podman (the runc runtime; catatonit for the pods' pause image) and read the miner's
# figures with curl and jq.
"$root/scripts/install-packages.sh" podman runc catatonit mmdebstrap curl jq python3-yaml
# The proxy tests start real SOCKS5 (dante) and HTTP CONNECT (tinyproxy) servers of their own.
"$root/scripts/install-packages.sh" dante-server tinyproxy
"$root/scripts/setup.sh" "$root/build" -DQOR_WERROR=ON
# One slot more than cores: the longest test (the blocked-sending end-to-end run, started first)
# spends its 30 s with the miner idle.
ctest --test-dir "$root/build" -j"$((jobs + 1))" --output-on-failure

# The sanitizer build is a clang build, so that it also checks the lock annotations
# (-Wthread-safety, an error with QOR_WERROR); a folder left configured for gcc starts afresh.
"$root/scripts/install-packages.sh" clang libclang-rt-14-dev
if [ -f "$root/build-sanitize/CMakeCache.txt" ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$root/build-sanitize/CMakeCache.txt"; then
    rm -rf "$root/build-sanitize"
fi
"$root/scripts/setup.sh" "$root/build-sanitize" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=ON -DQOR_BUILD_BENCHMARKS=OFF -DQOR_WERROR=ON
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$root/build-sanitize" -j"$jobs" --output-on-failure

# Debian package: built from build/ with CPack, checked with lintian and systemd-analyze,
# installed, run through the service's command line against the pool simulator, then purged.
"$root/scripts/package-check.sh" "$root/build"

# A short pass over each target's seeds and their near mutations; fuzz longer with scripts/fuzz.sh.
"$root/scripts/fuzz.sh" "${QOR_FUZZ_SECONDS:-10}"

# ThreadSanitizer: the system, pool and mining unit suites (the build leaves the end-to-end and
# known-answer suites out).
"$root/scripts/setup.sh" "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_TSAN=ON \
    -DQOR_BUILD_BENCHMARKS=OFF -DQOR_WERROR=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$root/build-tsan" -j"$jobs" --output-on-failure
