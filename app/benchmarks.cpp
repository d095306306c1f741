/*
 * Runs the two offline benchmarks. The local-sign one builds a LocalSignEngine with the known
 * vector, gives it a key derived from a fixed seed, publishes one synthetic job, waits until every
 * worker is ready, warms up, and counts per-thread attempts between two snapshots. The hash-only
 * one packs copies of the self-test record, times whole PoolParallelHasher rounds and checks every
 * hash of the last round against the expected one. Both optionally feed a monitor through a
 * HashingScope whose lambdas reference the engine or hasher, so that scope is always destroyed
 * first.
 */
#include "app/benchmarks.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/string_tools.h"
#include "crypto/fips202.h"
#include "crypto/wipe.h"
#include "identity/mining_key.h"
#include "mining/console.h"
#include "mining/local_sign/engine.h"
#include "mining/presigned/pool_parallel_hasher.h"
#include "pow/hash_region.h"

using Identity::deriveMiningKey;
using Identity::MiningKey;
using Mining::LocalSignEngine;
using Mining::LocalSignJob;
using Mining::perThreadRange;
using Mining::PoolParallelHasher;
using Pow::hugePageThreads;
using Pow::KnownVector;
using Pow::knownVector;
using Pow::releaseHashMemory;
using Pow::restartHugePageCount;

namespace App {

namespace {

constexpr char kBenchmarkSeedTag[] = "qor-pool-miner/benchmark-seed/v1";
constexpr std::size_t kBenchmarkBlobSize = 96;
constexpr unsigned char kBenchmarkBlobByte = 0x5A;
constexpr std::int64_t kBenchmarkNonceOffset = 39;
// 2^32: the job's nonce range ends at 4294967296.
constexpr std::int64_t kBenchmarkEndNonce = std::int64_t{1} << 32;
constexpr std::chrono::nanoseconds kBenchmarkLifetime = std::chrono::hours(24);
constexpr auto kReadyPoll = std::chrono::milliseconds(50);
constexpr auto kMeasureStep = std::chrono::milliseconds(100);
constexpr double kNanosecondsPerSecond = 1e9;

// A synthetic job that needs no pool: a fixed 96-byte blob, a long lifetime and the largest
// difficulty value.
std::shared_ptr<LocalSignJob> benchmarkJob() {
    auto job = std::make_shared<LocalSignJob>();
    job->jobId = "benchmark";
    job->hashingBlob.assign(kBenchmarkBlobSize, kBenchmarkBlobByte);
    job->nonceOffset = kBenchmarkNonceOffset;
    job->endNonce = kBenchmarkEndNonce;
    job->refillAt = -1;
    // All 64 bits set: the share test reads it back as 0xFFFFFFFFFFFFFFFF.
    job->difficulty = static_cast<std::int64_t>(~std::uint64_t{0});
    job->height = 0;
    job->receivedAt = Common::steadyNow();
    job->lifetime = kBenchmarkLifetime;
    job->nextNonce = 0;
    return job;
}

// Sums after[k] - before[k] over the shorter of the two snapshots. Example: before {10, 20}, after
// {15, 32} gives 5 + 12 = 17.
std::uint64_t attemptsBetween(const std::vector<std::uint64_t>& before,
                              const std::vector<std::uint64_t>& after) {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < before.size() && k < after.size(); ++k) {
        total += after[k] - before[k];
    }
    return total;
}

}  // namespace

std::array<unsigned char, 32> benchmarkSeed() {
    std::array<unsigned char, 32> seed;
    // sizeof counts the terminating NUL, so the hash covers the tag's characters only.
    Crypto::sha3_256(kBenchmarkSeedTag, sizeof kBenchmarkSeedTag - 1, seed.data());
    return seed;
}

void benchmarkLocalSign(unsigned threads, unsigned seconds, Monitoring::MinerMonitor* monitor,
                        System::ServiceNotifier* notifier) {
    // Keeps the default 3 s warm-up and replaces only the measuring time.
    BenchmarkSettings settings;
    settings.measure = std::chrono::seconds(seconds);
    settings.notifier = notifier;
    benchmarkLocalSign(threads, settings, knownVector(), std::cout, monitor);
}

void benchmarkLocalSign(unsigned threads, const BenchmarkSettings& settings,
                        const KnownVector& vector, std::ostream& out,
                        Monitoring::MinerMonitor* monitor) {
    // The main thread only waits and measures: its region from the start-up self-test is not
    // needed while the workers hash. The huge-page value counts the workers alone.
    releaseHashMemory();
    restartHugePageCount();
    // Found shares are dropped: the benchmark only counts attempts.
    auto ignoreShares = [](const LocalSignJob&, std::int64_t, const Pow::Signature&,
                           const Crypto::Hash&) {};
    auto engine = std::make_unique<LocalSignEngine>(threads, ignoreShares, vector.headerDigest,
                                                    vector.signature, vector.expectedHash);
    // The lambdas hold a reference to `engine`, so this scope must be reset before `engine` is.
    auto hashing = std::make_unique<Monitoring::HashingScope>(
        monitor,
        Monitoring::HashingSource{
            [&engine] { return engine->attemptsSnapshot(); },
            [&engine, threads] { return engine->readyThreads() == threads && !engine->failed(); }});
    std::array<unsigned char, 32> seed = benchmarkSeed();
    // Wipes the seed when the function leaves, whether it returns or throws.
    struct SeedWipe {
        std::array<unsigned char, 32>& seed;
        ~SeedWipe() { Crypto::wipe(seed.data(), seed.size()); }
    } seedWipe{seed};
    {
        MiningKey key = deriveMiningKey(seed);
        engine->setSigningKey(key.signingSecretKey);
    }
    std::shared_ptr<LocalSignJob> job = benchmarkJob();
    engine->publishJob(job);

    // Polls every 50 ms, with no time limit, until every worker is ready or the engine reports a
    // failure.
    while (engine->readyThreads() < threads && !engine->failed()) {
        std::this_thread::sleep_for(kReadyPoll);
    }
    // On failure there is no READY notice and no warm-up; the measuring loop below then ends at
    // once, and the error is thrown after the join.
    if (!engine->failed()) {
        if (settings.notifier != nullptr) {
            settings.notifier->ready();
        }
        std::this_thread::sleep_for(settings.warmUp);
    }

    std::vector<std::uint64_t> before = engine->attemptsSnapshot();
    Common::SteadyTime start = Common::steadyNow();
    // Whole 100 ms steps: 5000 ms gives 50 steps, and anything under 100 ms gives none.
    const auto steps = settings.measure / kMeasureStep;
    for (std::int64_t step = 0; step < steps && !engine->failed(); ++step) {
        std::this_thread::sleep_for(kMeasureStep);
    }
    std::vector<std::uint64_t> after = engine->attemptsSnapshot();
    // The rate uses the measured wall time, which also covers the loop's own overhead, not steps ×
    // 100 ms.
    double elapsed = std::chrono::duration<double>(Common::steadyNow() - start).count();
    if (settings.notifier != nullptr) {
        settings.notifier->stopping();
    }

    // Workers are stopped and joined before any error is thrown, so no thread outlives the engine.
    engine->stop();
    engine->join();
    if (engine->failed()) {
        throw std::runtime_error(engine->error());
    }

    std::uint64_t attempts = attemptsBetween(before, after);
    std::ostringstream line;
    line.setf(std::ios::fixed, std::ios::floatfield);
    line.precision(1);
    line << "benchmark threads=" << threads << " attempts=" << attempts << " seconds=" << elapsed
         << " cpu=" << static_cast<double>(attempts) / elapsed << " H/s (firma+calcolo; per thread "
         << perThreadRange(before, after, elapsed)
         << " H/s; pagine grandi: " << hugePageThreads.load() << ")\n";
    out << line.str() << std::flush;

    // Job first, then the monitoring scope that references the engine, then the engine itself.
    job.reset();
    hashing.reset();
    engine.reset();
}

void benchmarkHash(unsigned threads, unsigned batch, Monitoring::MinerMonitor* monitor,
                   System::ServiceNotifier* notifier) {
    BenchmarkSettings settings;
    settings.notifier = notifier;
    benchmarkHash(threads, batch, settings, knownVector().expectedHash, std::cout, monitor);
}

void benchmarkHash(unsigned threads, unsigned batch, const BenchmarkSettings& settings,
                   const Crypto::Hash& expectedHash, std::ostream& out,
                   Monitoring::MinerMonitor* monitor) {
    // Taken as nanoseconds to compare against the elapsed time of each round.
    const std::int64_t measureNs = std::chrono::nanoseconds(settings.measure).count();
    releaseHashMemory();  // as above: the main thread does not hash here
    KnownVector vector = knownVector();
    // One record is the header digest followed by the signature; `batch` copies are laid end to
    // end in `packed`.
    std::vector<unsigned char> record(vector.headerDigest.begin(), vector.headerDigest.end());
    record.insert(record.end(), vector.signature.begin(), vector.signature.end());
    std::vector<unsigned char> packed;
    packed.reserve(record.size() * batch);
    for (unsigned i = 0; i < batch; ++i) {
        packed.insert(packed.end(), record.begin(), record.end());
    }

    auto hasher = std::make_unique<PoolParallelHasher>(threads);
    auto hashing = std::make_unique<Monitoring::HashingScope>(
        monitor, Monitoring::HashingSource{[&hasher] { return hasher->attemptsSnapshot(); }, {}});
    std::vector<Crypto::Hash> hashes;
    // An untimed warm-up round before READY is sent.
    hasher->hashPacked(packed, hashes);
    if (settings.notifier != nullptr) {
        settings.notifier->ready();
    }

    Common::SteadyTime start = Common::steadyNow();
    std::uint64_t rounds = 0;
    std::int64_t elapsed = 0;
    // do-while: at least one timed round even when the measuring time is zero, and the last round
    // may run past measureNs, so elapsed is at least measureNs.
    do {
        hasher->hashPacked(packed, hashes);
        ++rounds;
        elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Common::steadyNow() - start)
                      .count();
    } while (elapsed < measureNs);
    if (settings.notifier != nullptr) {
        settings.notifier->stopping();
    }

    const std::string expected = Common::toHex(expectedHash.data(), expectedHash.size());
    // Only the hashes of the last round are still in `hashes`, and each is compared as hex text.
    for (const Crypto::Hash& hash : hashes) {
        if (Common::toHex(hash.data(), hash.size()) != expected) {
            throw std::runtime_error("parallel benchmark consensus mismatch");
        }
    }

    // Example: batch 512 over 10 rounds gives 5120 attempts.
    std::uint64_t attempts = std::uint64_t{batch} * rounds;
    double seconds = static_cast<double>(elapsed) / kNanosecondsPerSecond;
    std::ostringstream line;
    line << "benchmark threads=" << threads << " attempts=" << attempts << " seconds=" << seconds
         << " cpu=" << static_cast<double>(attempts) / seconds << " H/s\n";
    out << line.str() << std::flush;
    // The scope's lambda references `hasher`, so it goes first.
    hashing.reset();
    hasher.reset();
}

}  // namespace App
