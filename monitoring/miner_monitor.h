#pragma once

// MinerMonitor is what the monitoring endpoints know about a run: the mining code tells it about
// events (shares answered or dropped, pool requests, pool changes, the job and queue) with one
// call each, and it reads the hashing threads' own attempt counters only when asked, so the
// hashing path pays nothing for it. It renders the Prometheus metrics (prometheus-cpp registry
// and text serializer), the /status JSON document and the /health verdict. Safe for concurrent
// use: the hooks come from the mining threads, the rendering from the listener thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "monitoring/rate_history.h"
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

// The running hashing threads as the monitor reads them, on its own thread.
struct HashingSource {
    // One monotonic attempt counter per hashing thread, read without stopping anyone.
    std::function<std::vector<std::uint64_t>()> attempts;
    // Whether every hashing thread is hashing (started and checked, none failed); empty: as long
    // as the source is attached.
    std::function<bool()> running;
};

// A pool the run may mine on: its "HOST:PORT" name (the metrics' pool label) and its URL.
struct PoolInfo {
    std::string name;
    std::string url;
};

// Shares as the pool answered them.
struct ShareCounts {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stale = 0;
};

struct MonitorSettings {
    std::string version;  // the miner's version, "5.0.0"
    std::string mode;     // "local_sign", "presigned" or "benchmark"
    std::string worker;
    std::string payout;  // as the console shows it (a full address abbreviated); may be empty
    unsigned threads = 0;
    // The pool mined first, then the backup pools; empty when there is no pool (benchmarks).
    std::vector<PoolInfo> pools;
    std::function<int()> hugePageThreads;     // read at each scrape; 0 when empty
    std::function<bool()> nonTemporalStores;  // read at each scrape; false when empty
    // The run counts as stopping once this is not 0 (the SIGINT/SIGTERM flag); none when null.
    const std::atomic<int>* stopFlag = nullptr;
    // /health fails once the last successful pool reply is older than this.
    std::chrono::nanoseconds poolSilenceLimit = std::chrono::seconds(120);
    // /health fails once no hashing thread has finished a hash for this long while they run:
    // a rig at 0 H/s earns nothing, whatever the reason.
    std::chrono::nanoseconds hashSilenceLimit = std::chrono::seconds(30);
    // Steady-clock nanoseconds; the real steady clock when empty (tests give their own).
    std::function<std::int64_t()> steadyClock;
};

struct HealthReport {
    bool healthy = false;
    std::string reason;  // "ok", or one line saying why not
};

class MinerMonitor {
  public:
    // Windows of the hash rates in /status.
    static constexpr std::chrono::seconds kShortWindow{10};
    static constexpr std::chrono::seconds kMediumWindow{60};
    static constexpr std::chrono::minutes kLongWindow{15};

    explicit MinerMonitor(MonitorSettings settings);
    ~MinerMonitor();
    MinerMonitor(const MinerMonitor&) = delete;
    MinerMonitor& operator=(const MinerMonitor&) = delete;

    // ---- Hooks, from the mining threads ----
    // The hashing threads started / are about to go. Detaching keeps the counts reached so far,
    // so the counters never go down; it must happen before the source's counters are destroyed.
    void attachHashing(HashingSource source) EXCLUDES(monitorMutex);
    void detachHashing() EXCLUDES(monitorMutex);
    // The current job's height and the shares waiting to be sent.
    void setProgress(std::int64_t jobHeight, std::uint64_t pendingShares);
    void countShares(const ShareCounts& counts);
    // Shares given up without an answer: a full queue, too old, or still unsent at the stop.
    void countDroppedShares(std::uint64_t count);
    // Every finished pool request (a Tavrin::PoolRequestObserver).
    void recordPoolRequest(const Tavrin::PoolRequestReport& report) EXCLUDES(monitorMutex);
    // Failover: the pool named `name` ("HOST:PORT") is the one mined on from now on.
    void setActivePool(const std::string& name) EXCLUDES(monitorMutex);
    void countFailover();

    // ---- Readers, from the listener thread ----
    // Samples the attempt counters for the hash rates; called about once a second.
    void takeSample() EXCLUDES(monitorMutex);
    // Prometheus text exposition format 0.0.4.
    std::string metricsText() EXCLUDES(monitorMutex);
    // One compact JSON object (see the manual page for its members).
    std::string statusJson() EXCLUDES(monitorMutex);
    HealthReport health() EXCLUDES(monitorMutex);

  private:
    struct PoolState {
        std::int64_t lastOkAt = 0;  // steady ns of the last successful reply; 0: none yet
        double lastRoundTripMs = 0;
        std::uint64_t consecutiveFailures = 0;
        std::string lastError;
    };

    std::int64_t now() const;
    // The per-thread counts: those of detached sources plus the attached source's. Needs the
    // monitor mutex.
    std::vector<std::uint64_t> attemptsLocked() const REQUIRES(monitorMutex);
    HealthReport healthLocked(std::int64_t nowNs) const REQUIRES(monitorMutex);
    // Notes when the hashing threads last finished a hash (or were not running).
    void noteHashesLocked(std::int64_t nowNs) REQUIRES(monitorMutex);
    void syncScrapedMetricsLocked() REQUIRES(monitorMutex);
    void registerPoolLocked(const std::string& name) REQUIRES(monitorMutex);

    const MonitorSettings settings;
    const std::int64_t startedAt;
    std::unique_ptr<prometheus::Registry> registry;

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
    prometheus::Counter& failovers;
    prometheus::Gauge& onBackupPool;
    prometheus::Gauge& jobHeight;
    prometheus::Gauge& hugePageThreads;
    prometheus::Gauge& nonTemporalStores;

    mutable Common::Mutex monitorMutex;
    HashingSource hashing GUARDED_BY(monitorMutex);
    bool hashingAttached GUARDED_BY(monitorMutex) = false;
    std::vector<std::uint64_t> detachedAttempts GUARDED_BY(monitorMutex);
    RateHistory history GUARDED_BY(monitorMutex);
    std::map<std::string, PoolState> pools GUARDED_BY(monitorMutex);
    std::string activePool GUARDED_BY(monitorMutex);
    std::int64_t lastPoolOkAt GUARDED_BY(monitorMutex) = 0;  // any pool
    std::uint64_t lastHashTotal GUARDED_BY(monitorMutex) = 0;
    std::int64_t lastHashAt GUARDED_BY(monitorMutex) = 0;  // steady ns; 0: not noted yet
};

// Attaches a hashing source for the lifetime of the scope (no monitor: does nothing). Declare it
// after the object that owns the counters, so that it detaches first.
class HashingScope {
  public:
    HashingScope(MinerMonitor* monitor, HashingSource source);
    ~HashingScope();
    HashingScope(const HashingScope&) = delete;
    HashingScope& operator=(const HashingScope&) = delete;

  private:
    MinerMonitor* monitor;
};

}  // namespace Monitoring
