// Timing of the mining-key derivation and of work signing on one thread. Run:
//   crypto_bench --benchmark_filter='DeriveMiningKey|SignWork|WorkSigner'
#include <benchmark/benchmark.h>

#include "identity/mining_key.h"
#include "pow/veltrane_power.h"

namespace {

// Deterministic seed: byte i is 0x11 * i truncated to a byte, so i = 2 gives 0x22 and i = 16 gives
// 0x10.
Identity::KeySeed benchmarkSeed() {
    Identity::KeySeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<unsigned char>(0x11 * i);
    }
    return seed;
}

void BM_DeriveMiningKey(benchmark::State& state) {
    Identity::KeySeed seed = benchmarkSeed();
    uint64_t counter = 0;
    for (auto _ : state) {
        // Changing the first byte makes each derivation start from a different seed than the one
        // before, with repeats every 256 iterations.
        seed[0] = static_cast<unsigned char>(++counter);
        const Identity::MiningKey key = Identity::deriveMiningKey(seed);
        benchmark::DoNotOptimize(key.signingSecretKey.data());
    }
}
BENCHMARK(BM_DeriveMiningKey)->Unit(benchmark::kMicrosecond);

// Writes the counter little-endian into the first 8 bytes of the digest; the remaining bytes stay
// zero.
void setCounter(Pow::HeaderDigest& message, uint64_t counter) {
    for (int i = 0; i < 8; ++i) {
        message[i] = static_cast<unsigned char>(counter >> (8 * i));
    }
}

void BM_SignWork(benchmark::State& state) {
    // The key is derived once, before timing, so the loop measures signing alone.
    const Identity::MiningKey key = Identity::deriveMiningKey(benchmarkSeed());
    Pow::HeaderDigest message{};
    uint64_t counter = 0;
    for (auto _ : state) {
        setCounter(message, ++counter);
        const Crypto::MlDsa65Signature signature =
            Identity::signWork(key.signingSecretKey, message.data(), message.size());
        benchmark::DoNotOptimize(signature.data());
    }
    // kIsRate turns the iteration count into signatures per second.
    state.counters["signatures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignWork)->Unit(benchmark::kMicrosecond);

void BM_WorkSigner(benchmark::State& state) {
    const Identity::MiningKey key = Identity::deriveMiningKey(benchmarkSeed());
    // Built once from the secret key; `sign` writes into a signature the caller owns, while
    // `signWork` returns a new one on each call.
    const Identity::WorkSigner signer(key.signingSecretKey);
    Pow::HeaderDigest message{};
    Crypto::MlDsa65Signature signature{};
    uint64_t counter = 0;
    for (auto _ : state) {
        setCounter(message, ++counter);
        signer.sign(message.data(), message.size(), signature);
        benchmark::DoNotOptimize(signature.data());
    }
    state.counters["signatures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkSigner)->Unit(benchmark::kMicrosecond);

}  // namespace
