/*
 * Range and shape checks on parsed options, each a single test that throws std::runtime_error with
 * a fixed user-facing message, plus the switch that decides non-temporal stores from the thread
 * count. The limits are the constants below, and every range is inclusive at both ends.
 */
#include "app/option_checks.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace App {

namespace {

constexpr uint32_t kMaxThreads = 256;
constexpr uint32_t kMaxStatusInterval = 600;
constexpr uint32_t kMaxBatch = 512;
constexpr uint32_t kMaxPrefetch = 16;
constexpr uint32_t kMaxBenchmarkSeconds = 3600;
constexpr uint32_t kMinRange = 512;
constexpr uint32_t kMaxRange = 1048576;
// Above this many threads the large memory writes bypass the cache.
constexpr uint32_t kNonTemporalThreadThreshold = 8;

constexpr std::size_t kMaxWorkerName = 64;

// Inclusive at both ends: within(600, 1, 600) holds and within(0, 1, 600) does not.
bool within(uint32_t value, uint32_t low, uint32_t high) {
    return value >= low && value <= high;
}

// ASCII letters and digits only; bytes outside ASCII fail.
bool isWorkerChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

}  // namespace

void checkStatusInterval(const MinerOptions& options) {
    if (!within(options.statusInterval, 1, kMaxStatusInterval)) {
        throw std::runtime_error("status interval 1..600 seconds");
    }
}

void checkThreadsBatchPrefetch(const MinerOptions& options) {
    if (!within(options.threads, 1, kMaxThreads) || !within(options.batch, 1, kMaxBatch) ||
        !within(options.prefetch, 1, kMaxPrefetch)) {
        throw std::runtime_error("threads 1..256, batch 1..512, prefetch 1..16");
    }
}

void checkPlacementThreads(const MinerOptions& options) {
    if (!within(options.threads, 1, kMaxThreads)) {
        throw std::runtime_error("threads 1..256");
    }
}

void checkBenchmarkSeconds(const MinerOptions& options) {
    if (!within(options.benchmarkSeconds, 1, kMaxBenchmarkSeconds)) {
        throw std::runtime_error("benchmark seconds 1..3600");
    }
}

void checkRange(const MinerOptions& options) {
    if (!within(options.range, kMinRange, kMaxRange)) {
        throw std::runtime_error("range 512..1048576");
    }
}

// An empty name or one of 65 characters fails before any character is looked at; the loop then
// only clears `valid`, so one bad character anywhere rejects the whole name.
void checkWorkerName(const std::string& worker) {
    // The whole name must match [a-zA-Z0-9_.-]{1,64}.
    bool valid = !worker.empty() && worker.size() <= kMaxWorkerName;
    for (char c : worker) {
        valid = valid && isWorkerChar(c);
    }
    if (!valid) {
        throw std::runtime_error("worker name: 1..64 letters, digits, underscore, dot or dash");
    }
}

void checkBackupPoolCount(const MinerOptions& options) {
    if (options.backupPoolUrls.size() > kMaxBackupPools) {
        throw std::runtime_error("at most " + std::to_string(kMaxBackupPools) + " backup pools");
    }
}

// Example: 9 threads gives 1 and 8 threads gives 0; --no-stream always gives 0.
int nonTemporalStoresSetting(const MinerOptions& options) {
    return options.threads > kNonTemporalThreadThreshold && !options.noStream ? 1 : 0;
}

}  // namespace App
