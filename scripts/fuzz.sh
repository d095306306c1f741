#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with Debian's clang (ASan and UBSan on, in
# build-fuzz/) and runs each one, two at a time, on a copy of its seed corpus. Any crash,
# sanitizer report, leak or time-out fails the run.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]   (default: 20 seconds, every target)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true

"$root/scripts/install-packages.sh" clang libclang-rt-14-dev

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_FUZZ=ON -DQOR_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target qor_fuzzers >&2

targets=("$@")
if ((${#targets[@]} == 0)); then
    for source in "$root"/tests/fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$source" .cpp | sed 's/^fuzz_//')")
    done
fi

# Each target works on a scratch copy of its seeds, so that what it finds stays out of the
# repository; a finding is written to build-fuzz/findings/.
work="$build/runs"
findings="$build/findings"
rm -rf "$work"
mkdir -p "$work" "$findings"
run_one() {
    local target=$1
    mkdir -p "$work/$target"
    cp -r "$root/tests/fuzz/corpus/$target/." "$work/$target/"
    if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work/$target" \
        >"$work/$target.log" 2>&1; then
        echo "fuzz $target: ok, $(grep -o 'Done [0-9]* runs' "$work/$target.log" | grep -o '[0-9]*') inputs"
        return 0
    fi
    echo "fuzz $target: FAILED (log: $work/$target.log)"
    tail -n 40 "$work/$target.log"
    return 1
}

passed=0
failed=0
pids=()
names=()
wait_for_one() {
    if wait "${pids[0]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
}
for target in "${targets[@]}"; do
    if ((${#pids[@]} >= 2)); then
        wait_for_one
    fi
    run_one "$target" &
    pids+=($!)
    names+=("$target")
done
while ((${#pids[@]})); do
    wait_for_one
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
