#pragma once

// The start-up checks of the command-line values, each throwing std::runtime_error with the
// user-facing message. Stateless; thread-safe.

#include <cstddef>
#include <string>

#include "app/miner_options.h"

namespace App {

// "status interval 1..600 seconds"
void checkStatusInterval(const MinerOptions& options);
// "threads 1..256, batch 1..512, prefetch 1..16"
void checkThreadsBatchPrefetch(const MinerOptions& options);
// "threads 1..256" (the placement report's own check)
void checkPlacementThreads(const MinerOptions& options);
// "benchmark seconds 1..3600"
void checkBenchmarkSeconds(const MinerOptions& options);
// "range 512..1048576" (local-sign mode only)
void checkRange(const MinerOptions& options);
// More --backup-pool options than this are refused.
inline constexpr std::size_t kMaxBackupPools = 4;
// "at most 4 backup pools"
void checkBackupPoolCount(const MinerOptions& options);
// "worker name: 1..64 letters, digits, underscore, dot or dash"
void checkWorkerName(const std::string& worker);

// The non-temporal store switch for the yespower core: 1 with more than 8 threads unless
// --no-stream was given. Uses the thread count as parsed, before its range check.
int nonTemporalStoresSetting(const MinerOptions& options);

}  // namespace App
