/*
 * Gathers the miner's state under one mutex and feeds it to MinerMetrics: pool request outcomes,
 * the active pool, the hashing threads' counts and a rate history. Hashing is attached through
 * callbacks, usually by a HashingScope. On detach the counts are folded into detachedAttempts, so
 * totals never fall across restarts. takeSample, called periodically, adds a history point and
 * notes whether the hash total moved. health and statusJson judge from that note and from the last
 * successful pool answer. Share, progress and failover counts go straight to the metrics without
 * the lock, relying on the counters' own concurrency.
 */
#include "monitoring/miner_monitor.h"

#include <utility>

#include "monitoring/redaction.h"
#include "monitoring/status_document.h"

using Common::SteadyTime;
using Tavrin::PoolRequestOutcome;
using Tavrin::PoolRequestReport;

namespace Monitoring {

namespace {

// The rate history's time: nanoseconds on the monitor's clock.
std::int64_t historyTime(SteadyTime at) {
    // Only differences of these values matter to the history, so the steady clock's epoch is
    // irrelevant.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

// settings.clock is dereferenced here, so it must be non-null.
MinerMonitor::MinerMonitor(MonitorSettings monitorSettings)
    : settings(std::move(monitorSettings)),
      clock(*settings.clock),
      startedAt(clock.now()),
      metrics(MetricsIdentity{settings.version, settings.mode, settings.worker, settings.threads}),
      history(kLongWindow, kMediumWindow) {
    Common::MutexLock lock(monitorMutex);
    for (const PoolInfo& pool : settings.pools) {
        registerPoolLocked(pool.name);
    }
    // The first configured pool is the main one, so the starting pool is not a backup.
    if (!settings.pools.empty()) {
        activePool = settings.pools.front().name;
        metrics.setActivePool(activePool, false);
    }
}

MinerMonitor::~MinerMonitor() = default;

// Must be called with monitorMutex held. Duplicates return early, so metrics.addPool runs once per
// name.
void MinerMonitor::registerPoolLocked(const std::string& name) {
    if (pools.count(name) != 0) {
        return;
    }
    pools.emplace(name, PoolState{});
    metrics.addPool(name);
}

void MinerMonitor::attachHashing(HashingSource source) {
    Common::MutexLock lock(monitorMutex);
    hashing = std::move(source);
    hashingAttached = true;
    // Clearing lastHashAt before noting restarts the hash-silence clock at attach time, instead of
    // counting the gap while nothing was attached.
    lastHashAt.reset();
    noteHashesLocked(clock.now());
}

void MinerMonitor::noteHashesLocked(SteadyTime now) {
    std::uint64_t total = 0;
    for (std::uint64_t attempts : attemptsLocked()) {
        total += attempts;
    }
    // Threads still starting, or stopped, are another reason; their time does not count here.
    const bool running = hashingAttached && (!hashing.running || hashing.running());
    // The timestamp moves on the first note, on any change of total, or whenever threads are not
    // running. For example, if the threads are running and the total is 500 at t=10 s and still
    // 500 at t=20 s, lastHashAt stays at 10 s and the silence reads 10 s.
    if (!lastHashAt || total != lastHashTotal || !running) {
        lastHashTotal = total;
        lastHashAt = now;
    }
}

void MinerMonitor::detachHashing() {
    Common::MutexLock lock(monitorMutex);
    if (!hashingAttached) {
        return;
    }
    // Folds the live counts into the kept ones before dropping the callbacks, so later totals and
    // the hash counters never go down.
    detachedAttempts = attemptsLocked();
    hashing = HashingSource{};
    hashingAttached = false;
}

std::vector<std::uint64_t> MinerMonitor::attemptsLocked() const {
    // Adds the live counts element by element, padding with zeros. Detached {5,5} plus current
    // {1,2,3} gives {6,7,3}. Extra detached entries beyond the live ones stay as they are.
    std::vector<std::uint64_t> attempts = detachedAttempts;
    if (hashingAttached && hashing.attempts) {
        const std::vector<std::uint64_t> current = hashing.attempts();
        if (attempts.size() < current.size()) {
            attempts.resize(current.size(), 0);
        }
        for (std::size_t k = 0; k < current.size(); ++k) {
            attempts[k] += current[k];
        }
    }
    return attempts;
}

void MinerMonitor::setProgress(std::int64_t height, std::uint64_t pendingShares) {
    metrics.setProgress(height, pendingShares);
}

void MinerMonitor::countShares(const ShareCounts& counts) {
    metrics.countShares(counts);
}

void MinerMonitor::countDroppedShares(std::uint64_t count) {
    metrics.countDroppedShares(count);
}

void MinerMonitor::recordPoolRequest(const PoolRequestReport& report) {
    Common::MutexLock lock(monitorMutex);
    registerPoolLocked(report.pool);
    metrics.countRequest(report);
    // The entry exists, because registerPoolLocked just added any new name.
    PoolState& pool = pools[report.pool];
    if (report.outcome == PoolRequestOutcome::ok) {
        // Success clears the failure streak and updates both this pool's time and lastPoolOkAt,
        // the single time that health judges. A failure keeps the last round trip and stores a
        // redacted error.
        pool.lastOkAt = clock.now();
        pool.lastRoundTripMs = Common::millisecondsOf(report.duration);
        pool.consecutiveFailures = 0;
        lastPoolOkAt = pool.lastOkAt;
    } else {
        ++pool.consecutiveFailures;
        pool.lastError = redactLongRuns(report.error);
    }
}

void MinerMonitor::setActivePool(const std::string& name) {
    Common::MutexLock lock(monitorMutex);
    registerPoolLocked(name);
    activePool = name;
    // The first pool given is the main one; any other is a backup.
    metrics.setActivePool(name, settings.pools.empty() || settings.pools.front().name != name);
}

void MinerMonitor::countFailover() {
    metrics.countFailover();
}

void MinerMonitor::takeSample() {
    Common::MutexLock lock(monitorMutex);
    const SteadyTime now = clock.now();
    // The history point and the hash note share one "now", so both reflect the same reading.
    history.add(historyTime(now), attemptsLocked());
    noteHashesLocked(now);
}

std::string MinerMonitor::metricsText() {
    Common::MutexLock lock(monitorMutex);
    // Both callbacks are optional; if a callback is unset, its figure is 0 or false.
    return metrics.text(attemptsLocked(), settings.hugePageThreads ? settings.hugePageThreads() : 0,
                        settings.nonTemporalStores && settings.nonTemporalStores());
}

HealthReport MinerMonitor::healthLocked(SteadyTime now) const {
    // If no hash note exists yet, value_or(now) treats hashing as having moved just now.
    return judgeHealth(HealthFacts{settings.stopFlag != nullptr && settings.stopFlag->load() != 0,
                                   hashingAttached && (!hashing.running || hashing.running()),
                                   !settings.pools.empty(), lastPoolOkAt, lastHashAt.value_or(now),
                                   settings.poolSilenceLimit, settings.hashSilenceLimit},
                       now);
}

HealthReport MinerMonitor::health() {
    Common::MutexLock lock(monitorMutex);
    const SteadyTime now = clock.now();
    noteHashesLocked(now);
    return healthLocked(now);
}

std::string MinerMonitor::statusJson() {
    StatusFacts facts;
    {
        Common::MutexLock lock(monitorMutex);
        const SteadyTime now = clock.now();
        noteHashesLocked(now);
        facts.uptimeSeconds = std::chrono::duration<double>(now - startedAt).count();
        facts.health = healthLocked(now).reason;
        facts.hashRate10s = history.rate(kShortWindow);
        facts.hashRate60s = history.rate(kMediumWindow);
        facts.hashRate15m = history.rate(kLongWindow);
        facts.threadHashRates = history.perThreadRates();
        const auto active = pools.find(activePool);
        if (active != pools.end()) {
            PoolStatus pool;
            pool.url = activePool;
            // The pool's URL defaults to its name and is replaced by the configured URL when a
            // configured pool has that name.
            for (const PoolInfo& info : settings.pools) {
                if (info.name == activePool) {
                    pool.url = info.url;
                }
            }
            pool.name = activePool;
            // A round trip is reported only once the pool has answered successfully.
            if (active->second.lastOkAt) {
                pool.lastRoundTripMs = active->second.lastRoundTripMs;
            }
            pool.consecutiveFailures = active->second.consecutiveFailures;
            pool.lastError = active->second.lastError;
            facts.pool = std::move(pool);
        }
    }
    // The fields after the block are read without the lock: constant settings, the optional
    // callback, and the metrics counters.
    facts.version = settings.version;
    facts.mode = settings.mode;
    facts.worker = settings.worker;
    facts.payout = settings.payout;
    facts.threads = settings.threads;
    facts.hugePageThreads = settings.hugePageThreads ? settings.hugePageThreads() : 0;
    facts.shares = metrics.shares();
    facts.jobHeight = metrics.jobHeight();
    // Failovers are reported only inside the pool section, so they are left out when no pool is
    // active.
    if (facts.pool) {
        facts.pool->failovers = metrics.failovers();
    }
    return renderStatusJson(facts);
}

// Ties attach and detach to the scope's lifetime. With a null monitor, both do nothing.
HashingScope::HashingScope(MinerMonitor* monitor, HashingSource source) : monitor(monitor) {
    if (monitor != nullptr) {
        monitor->attachHashing(std::move(source));
    }
}

HashingScope::~HashingScope() {
    if (monitor != nullptr) {
        monitor->detachHashing();
    }
}

}  // namespace Monitoring
