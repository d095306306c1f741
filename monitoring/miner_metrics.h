#pragma once

// The run's Prometheus metrics: the registry with every family the miner exposes, the counters
// and gauges the monitor moves, and their text exposition (format 0.0.4, prometheus-cpp's
// serializer). The counters and gauges are safe for concurrent use; making a pool's series,
// choosing the active pool and rendering need the caller's lock (the monitor's).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pool/pool_request_report.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace Monitoring {

// Shares as the pool answered them.
struct ShareCounts {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stale = 0;
};

// The share figures as the counters hold them.
struct ShareTotals {
    ShareCounts answered;
    std::uint64_t dropped = 0;
    std::uint64_t pending = 0;
};

// What the metrics say of the miner itself: its build and run mode and its hashing threads.
struct MetricsIdentity {
    std::string version;
    std::string mode;
    std::string worker;
    unsigned threads = 0;
};

class MinerMetrics {
  public:
    explicit MinerMetrics(const MetricsIdentity& identity);
    ~MinerMetrics();
    MinerMetrics(const MinerMetrics&) = delete;
    MinerMetrics& operator=(const MinerMetrics&) = delete;

    // Makes every series of the pool named `name` ("HOST:PORT") unless it has them, so that
    // rates and alerts see a 0 before its first failure rather than no series at all. Needs the
    // caller's lock.
    void addPool(const std::string& name);
    // The pool mined on is `name` (1), every other pool added is not (0); `onBackup` says
    // whether it is a backup pool. Needs the caller's lock.
    void setActivePool(const std::string& name, bool onBackup);

    void countShares(const ShareCounts& counts);
    void countDroppedShares(std::uint64_t count);
    void setProgress(std::int64_t jobHeight, std::uint64_t pendingShares);
    // One finished request of a pool whose series exist.
    void countRequest(const Tavrin::PoolRequestReport& report);
    void countFailover();

    ShareTotals shares() const;
    std::int64_t jobHeight() const;
    std::uint64_t failovers() const;

    // Raises the hash counters to the hashing threads' own counts (they never go down) and sets
    // the machine figures read at scrape time, then renders every family. Needs the caller's
    // lock.
    std::string text(const std::vector<std::uint64_t>& attempts, int hugePageThreads,
                     bool nonTemporalStores);

  private:
    std::unique_ptr<prometheus::Registry> registry;
    std::set<std::string> poolNames;  // the pools added

    prometheus::Family<prometheus::Counter>& hashesFamily;
    prometheus::Family<prometheus::Counter>& threadHashesFamily;
    prometheus::Family<prometheus::Counter>& sharesFamily;
    prometheus::Family<prometheus::Counter>& requestsFamily;
    prometheus::Family<prometheus::Histogram>& durationFamily;
    prometheus::Family<prometheus::Gauge>& activeFamily;
    prometheus::Counter& hashesTotal;
    prometheus::Counter& sharesAccepted;
    prometheus::Counter& sharesRejected;
    prometheus::Counter& sharesStale;
    prometheus::Counter& sharesDropped;
    prometheus::Gauge& sharesPending;
    prometheus::Counter& failoverCount;
    prometheus::Gauge& onBackupPool;
    prometheus::Gauge& jobHeightGauge;
    prometheus::Gauge& hugePageThreadsGauge;
    prometheus::Gauge& nonTemporalStoresGauge;
};

}  // namespace Monitoring
