#pragma once

// MinerMonitor is what the monitoring endpoints know about a run: the mining code tells it about
// events (shares answered or dropped, pool requests, pool changes, the job and queue) with one
// call each, and it reads the hashing threads' own attempt counters only when asked, so the
// hashing path pays nothing for it. It keeps that state and answers the endpoints from it: the
// Prometheus metrics (miner_metrics.h), the /status JSON document (status_document.h) and the
// /health verdict (health_verdict.h). Safe for concurrent use: the hooks come from the mining
// threads, the rendering from the listener thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "monitoring/health_verdict.h"
#include "monitoring/miner_metrics.h"
#include "monitoring/rate_history.h"
#include "pool/pool_request_report.h"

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
    // What silences, idle time, uptime and rates are timed on; not owned, must outlive the
    // monitor (tests give a ManualClock).
    const Common::Clock* clock = &Common::Clock::real();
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
        std::optional<Common::SteadyTime> lastOkAt;  // the last successful reply
        double lastRoundTripMs = 0;
        std::uint64_t consecutiveFailures = 0;
        std::string lastError;
    };

    // The per-thread counts: those of detached sources plus the attached source's.
    std::vector<std::uint64_t> attemptsLocked() const REQUIRES(monitorMutex);
    HealthReport healthLocked(Common::SteadyTime now) const REQUIRES(monitorMutex);
    // Notes when the hashing threads last finished a hash (or were not running).
    void noteHashesLocked(Common::SteadyTime now) REQUIRES(monitorMutex);
    void registerPoolLocked(const std::string& name) REQUIRES(monitorMutex);

    const MonitorSettings settings;
    const Common::Clock& clock;
    const Common::SteadyTime startedAt;
    // Its pool series are made and rendered under monitorMutex; its counters need no lock.
    MinerMetrics metrics;

    mutable Common::Mutex monitorMutex;
    HashingSource hashing GUARDED_BY(monitorMutex);
    bool hashingAttached GUARDED_BY(monitorMutex) = false;
    std::vector<std::uint64_t> detachedAttempts GUARDED_BY(monitorMutex);
    RateHistory history GUARDED_BY(monitorMutex);
    std::map<std::string, PoolState> pools GUARDED_BY(monitorMutex);
    std::string activePool GUARDED_BY(monitorMutex);
    std::optional<Common::SteadyTime> lastPoolOkAt GUARDED_BY(monitorMutex);  // any pool
    std::uint64_t lastHashTotal GUARDED_BY(monitorMutex) = 0;
    std::optional<Common::SteadyTime> lastHashAt GUARDED_BY(monitorMutex);  // none: not noted yet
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
