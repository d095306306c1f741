// Timing of SHAKE256 and ML-DSA-65 on one thread. Run:
//   crypto_bench --benchmark_filter=MlDsa
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto/fips202.h"
#include "crypto/keccak.h"
#include "crypto/ml_dsa65.h"

namespace {

// Both buffers are sized to the library's ML-DSA-65 key sizes at construction, so key generation
// can write straight into `.data()`.
struct KeyPair {
    std::vector<unsigned char> pk = std::vector<unsigned char>(Crypto::kMlDsa65PublicKeySize);
    std::vector<unsigned char> sk = std::vector<unsigned char>(Crypto::kMlDsa65SecretKeySize);
};

// The seed is filled with one fixed byte, so every sign and verify benchmark signs with the same
// key pair and runs stay comparable.
KeyPair benchmarkKeys() {
    KeyPair keys;
    std::array<unsigned char, Crypto::kMlDsa65SeedSize> seed{};
    seed.fill(0x33);
    Crypto::mlDsa65KeyPair(seed.data(), keys.pk.data(), keys.sk.data());
    return keys;
}

// 64-byte messages that change with every iteration, as the mining nonce changes the digest.
void nextMessage(std::array<unsigned char, 64>& message, uint64_t counter) {
    // The counter goes little-endian into the first 8 bytes and the other 56 keep their value
    // (zero here); for example, counter 0x0102 gives bytes 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) {
        message[i] = static_cast<unsigned char>(counter >> (8 * i));
    }
}

void BM_KeccakF1600(benchmark::State& state) {
    // `{1}` sets lane 0 to 1 and every other lane to zero; the permutation works in place, so each
    // iteration starts from the previous iteration's output.
    uint64_t lanes[Crypto::kKeccakLanes] = {1};
    for (auto _ : state) {
        Crypto::keccakF1600(lanes);
        // The result is never read otherwise, so without this the compiler could drop the
        // permutation.
        benchmark::DoNotOptimize(lanes);
    }
}
BENCHMARK(BM_KeccakF1600);

void BM_Shake256_3373Bytes(benchmark::State& state) {
    // One presigned work record: a 64-byte header digest and a signature.
    std::vector<unsigned char> input(64 + Crypto::kMlDsa65SignatureSize, 0x5a);
    unsigned char out[32];
    for (auto _ : state) {
        Crypto::shake256(input.data(), input.size(), out, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    // Bytes hashed per iteration times the iteration count, so the report shows a bytes-per-second
    // figure.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Shake256_3373Bytes);

void BM_MlDsa65KeyPair(benchmark::State& state) {
    std::array<unsigned char, Crypto::kMlDsa65SeedSize> seed{};
    KeyPair keys;
    uint64_t counter = 0;
    for (auto _ : state) {
        // Only the first seed byte changes, so seeds repeat every 256 iterations, but no two
        // consecutive calls use the same seed.
        seed[0] = static_cast<unsigned char>(++counter);
        Crypto::mlDsa65KeyPair(seed.data(), keys.pk.data(), keys.sk.data());
        benchmark::DoNotOptimize(keys.sk.data());
    }
}
BENCHMARK(BM_MlDsa65KeyPair)->Unit(benchmark::kMicrosecond);

void BM_MlDsa65SignOneShot(benchmark::State& state) {
    // Keys are made before the timed loop, so only signing is measured.
    const KeyPair keys = benchmarkKeys();
    std::array<unsigned char, 64> message{};
    std::array<unsigned char, Crypto::kMlDsa65SignatureSize> signature{};
    uint64_t counter = 0;
    for (auto _ : state) {
        nextMessage(message, ++counter);
        Crypto::mlDsa65SignHedged(keys.sk.data(), message.data(), message.size(), signature.data());
        benchmark::DoNotOptimize(signature.data());
    }
    // kIsRate divides the iteration count by elapsed time, so this reports signatures per second.
    state.counters["signatures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlDsa65SignOneShot)->Unit(benchmark::kMicrosecond);

void BM_MlDsa65SignerHedged(benchmark::State& state) {
    const KeyPair keys = benchmarkKeys();
    // Built once, outside the timed loop, so its construction is not counted in the per-signature
    // time.
    const Crypto::MlDsa65Signer signer(keys.sk.data());
    std::array<unsigned char, 64> message{};
    std::array<unsigned char, Crypto::kMlDsa65SignatureSize> signature{};
    uint64_t counter = 0;
    for (auto _ : state) {
        nextMessage(message, ++counter);
        signer.signHedged(message.data(), message.size(), signature.data());
        benchmark::DoNotOptimize(signature.data());
    }
    state.counters["signatures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlDsa65SignerHedged)->Unit(benchmark::kMicrosecond);

void BM_MlDsa65Verify(benchmark::State& state) {
    const KeyPair keys = benchmarkKeys();
    std::array<unsigned char, 64> message{};
    std::array<unsigned char, Crypto::kMlDsa65SignatureSize> signature{};
    // One signature over the all-zero message is made before timing; every iteration then verifies
    // that same message and signature.
    Crypto::mlDsa65SignHedged(keys.sk.data(), message.data(), message.size(), signature.data());
    for (auto _ : state) {
        const bool ok = Crypto::mlDsa65Verify(keys.pk.data(), message.data(), message.size(),
                                              signature.data(), signature.size());
        // Keeps the verify result live so the call cannot be optimised away.
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_MlDsa65Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
