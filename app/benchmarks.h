#pragma once

// Offline benchmarks: the full local-sign work (signing and hashing) on the LocalSignEngine with
// a fixed key and job, and the proof-of-work hash alone on the PoolParallelHasher with the
// self-test record. Each prints one result line and throws std::runtime_error on failure.
// Called from the main thread, one benchmark per process.

#include <array>
#include <cstdint>
#include <ostream>

#include "crypto/hash.h"
#include "pow/self_test.h"

namespace App {

// The fixed key seed of the local-sign benchmark, the same on every run.
std::array<unsigned char, 32> benchmarkSeed();

// --benchmark: measures for `seconds` after all workers are ready and a 3 s warm-up.
void benchmarkLocalSign(unsigned threads, unsigned seconds);
void benchmarkLocalSign(unsigned threads, unsigned seconds, std::ostream& out);
// The same with another known vector for the per-thread self-test.
void benchmarkLocalSign(unsigned threads, unsigned seconds, const Pow::KnownVector& vector,
                        std::ostream& out);

// --benchmark-hash: hashes `batch` copies of the self-test record per round, whole rounds for
// at least 5 s after one warm-up round.
void benchmarkHash(unsigned threads, unsigned batch);
void benchmarkHash(unsigned threads, unsigned batch, std::ostream& out);
// The same with another expected hash and measuring time (ns).
void benchmarkHash(unsigned threads, unsigned batch, const Crypto::Hash& expectedHash,
                   std::int64_t measureNs, std::ostream& out);

}  // namespace App
