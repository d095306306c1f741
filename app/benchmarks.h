#pragma once

// Offline benchmarks: the full local-sign work (signing and hashing) on the LocalSignEngine with
// a fixed key and job, and the proof-of-work hash alone on the PoolParallelHasher with the
// self-test record. Each prints one result line and throws std::runtime_error on failure.
// Called from the main thread, one benchmark per process.

#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>

#include "crypto/hash.h"
#include "monitoring/miner_monitor.h"
#include "pow/self_test.h"
#include "system/service_notifier.h"

namespace App {

// The fixed key seed of the local-sign benchmark, the same on every run.
std::array<unsigned char, 32> benchmarkSeed();

// How long the benchmarks warm up and measure; tests shorten them.
struct BenchmarkSettings {
    // --benchmark: the pause after all workers are ready and before measuring starts.
    std::chrono::milliseconds warmUp = std::chrono::seconds(3);
    // How long to measure, in steps of 100 ms for --benchmark (its seconds option sets it);
    // --benchmark-hash measures whole rounds for at least this long.
    std::chrono::milliseconds measure = std::chrono::seconds(5);
    // Told READY=1 once the workers hash and STOPPING=1 at the end; none when null.
    System::ServiceNotifier* notifier = nullptr;
};

// --benchmark: measures for `seconds` after all workers are ready and a 3 s warm-up. A monitor,
// when given, reads the hashing threads' counters while they run.
void benchmarkLocalSign(unsigned threads, unsigned seconds,
                        Monitoring::MinerMonitor* monitor = nullptr,
                        System::ServiceNotifier* notifier = nullptr);
// The same with other timing and another known vector for the per-thread self-test.
void benchmarkLocalSign(unsigned threads, const BenchmarkSettings& settings,
                        const Pow::KnownVector& vector, std::ostream& out,
                        Monitoring::MinerMonitor* monitor = nullptr);

// --benchmark-hash: hashes `batch` copies of the self-test record per round, whole rounds for
// at least 5 s after one warm-up round.
void benchmarkHash(unsigned threads, unsigned batch, Monitoring::MinerMonitor* monitor = nullptr,
                   System::ServiceNotifier* notifier = nullptr);
// The same with other timing and another expected hash.
void benchmarkHash(unsigned threads, unsigned batch, const BenchmarkSettings& settings,
                   const Crypto::Hash& expectedHash, std::ostream& out,
                   Monitoring::MinerMonitor* monitor = nullptr);

}  // namespace App
