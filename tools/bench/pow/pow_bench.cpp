// One VeltranePower v2 hash of the self-test vector on one thread, with ordinary and with
// non-temporal table stores. Run: pow_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include "pow/self_test.h"
#include "pow/veltrane_power.h"
#include "pow/yespower.h"

namespace {

void hashOneNonce(benchmark::State& state) {
    const int saved = nonTemporalStores.load();
    nonTemporalStores = static_cast<int>(state.range(0));
    const KnownVector vector = knownVector();
    Crypto::Hash hash;
    if (!veltranePowerHash(vector.headerDigest, vector.signature, hash) ||
        hash != vector.expectedHash) {
        state.SkipWithError("the hash does not match the self-test vector");
    }
    for (auto _ : state) {
        veltranePowerHash(vector.headerDigest, vector.signature, hash);
        benchmark::DoNotOptimize(hash);
    }
    state.counters["hashes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) != 0 ? "non-temporal stores" : "ordinary stores");
    nonTemporalStores = saved;
    releaseHashMemory();
}

BENCHMARK(hashOneNonce)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
