#pragma once

// The /status JSON document: one compact object with the run's identity, its hash rates, shares,
// job and the pool it mines on (the manual page lists the members). A pure function of what the
// monitor knows at one instant.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitoring/miner_metrics.h"

namespace Monitoring {

// The pool mined on, as /status shows it.
struct PoolStatus {
    std::string url;
    std::string name;                       // "HOST:PORT"
    std::optional<double> lastRoundTripMs;  // none before its first successful reply
    std::uint64_t consecutiveFailures = 0;
    std::string lastError;        // already redacted
    std::uint64_t failovers = 0;  // of the whole run
};

struct StatusFacts {
    std::string version;
    std::string mode;
    std::string worker;
    std::string payout;
    double uptimeSeconds = 0;
    std::string health;  // the health verdict's reason
    unsigned threads = 0;
    int hugePageThreads = 0;
    double hashRate10s = 0;
    double hashRate60s = 0;
    double hashRate15m = 0;
    std::vector<double> threadHashRates;
    ShareTotals shares;
    std::int64_t jobHeight = 0;
    std::optional<PoolStatus> pool;  // null in the document when there is none (benchmarks)
};

std::string renderStatusJson(const StatusFacts& facts);

}  // namespace Monitoring
