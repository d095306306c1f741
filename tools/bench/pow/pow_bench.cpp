// VeltranePower v2 hashes of the self-test vector on one thread, one at a time and two at a
// time, with ordinary and with non-temporal table stores. Run: pow_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include "pow/hash_region.h"
#include "pow/self_test.h"
#include "pow/veltrane_power.h"
#include "pow/yespower.h"

namespace {

void hashOneNonce(benchmark::State& state) {
    // Saves the process-wide store mode, restored at the end, then applies the mode chosen by this
    // run's argument (0 or 1).
    const int saved = Pow::nonTemporalStores.load();
    Pow::nonTemporalStores = static_cast<int>(state.range(0));
    const Pow::KnownVector vector = Pow::knownVector();
    Crypto::Hash hash;
    // One untimed hash is checked against the self-test vector; on a mismatch SkipWithError marks
    // the run as failed and the timed loop is not entered.
    if (!Pow::veltranePowerHash(vector.headerDigest, vector.signature, hash) ||
        hash != vector.expectedHash) {
        state.SkipWithError("the hash does not match the self-test vector");
    }
    for (auto _ : state) {
        Pow::veltranePowerHash(vector.headerDigest, vector.signature, hash);
        benchmark::DoNotOptimize(hash);
    }
    state.counters["hashes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) != 0 ? "non-temporal stores" : "ordinary stores");
    // Restores the previous mode and frees the hash memory, so the next registered run starts from
    // the same state.
    Pow::nonTemporalStores = saved;
    Pow::releaseHashMemory();
}

// Registers two runs, argument 0 for ordinary stores and 1 for non-temporal stores, reported in
// milliseconds.
BENCHMARK(hashOneNonce)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Two nonces per iteration through the two-input hash; hashes/s counts both.
void hashTwoNonces(benchmark::State& state) {
    const int saved = Pow::nonTemporalStores.load();
    Pow::nonTemporalStores = static_cast<int>(state.range(0));
    const Pow::KnownVector vector = Pow::knownVector();
    // Both inputs are the same work, so both outputs must equal the expected hash.
    const Pow::PowWork work{vector.headerDigest, vector.signature.data(), vector.signature.size()};
    Crypto::Hash first;
    Crypto::Hash second;
    if (!Pow::veltranePowerHashPair(work, work, first, second) || first != vector.expectedHash ||
        second != vector.expectedHash) {
        state.SkipWithError("the hashes do not match the self-test vector");
    }
    for (auto _ : state) {
        Pow::veltranePowerHashPair(work, work, first, second);
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(second);
    }
    state.counters["hashes/s"] =
        benchmark::Counter(2.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) != 0 ? "non-temporal stores" : "ordinary stores");
    Pow::nonTemporalStores = saved;
    Pow::releaseHashMemory();
}

BENCHMARK(hashTwoNonces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
