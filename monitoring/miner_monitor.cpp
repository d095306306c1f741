#include "monitoring/miner_monitor.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>
#include <utility>

#include "common/steady_clock.h"
#include "monitoring/json_writer.h"
#include "monitoring/redaction.h"

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::Registry;
using Tavrin::PoolRequestOutcome;
using Tavrin::PoolRequestReport;

namespace Monitoring {

namespace {

constexpr double kNanosecondsPerSecond = 1e9;

// Pool round trips from a quick loopback answer to the 15 s request bound and a little beyond.
const Histogram::BucketBoundaries kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                     1,     2.5,  5,     10,   15,  30};
// Only the paths of the pool protocol get series of their own.
const char* const kPoolPaths[] = {"/work", "/share"};

const char* outcomeLabel(PoolRequestOutcome outcome) {
    switch (outcome) {
        case PoolRequestOutcome::ok:
            return "ok";
        case PoolRequestOutcome::transportError:
            return "transport_error";
        case PoolRequestOutcome::httpError:
            return "http_error";
        case PoolRequestOutcome::fatal:
            return "fatal";
    }
    return "fatal";
}

const PoolRequestOutcome kOutcomes[] = {PoolRequestOutcome::ok, PoolRequestOutcome::transportError,
                                        PoolRequestOutcome::httpError, PoolRequestOutcome::fatal};

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Common::steadyNow().time_since_epoch())
        .count();
}

double unixSecondsNow() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()) /
           1e3;
}

Family<Counter>& counterFamily(Registry& registry, const std::string& name,
                               const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

Family<Gauge>& gaugeFamily(Registry& registry, const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

void raiseTo(Counter& counter, std::uint64_t value) {
    const double target = static_cast<double>(value);
    const double current = counter.Value();
    if (target > current) {
        counter.Increment(target - current);
    }
}

}  // namespace

MinerMonitor::MinerMonitor(MonitorSettings monitorSettings)
    : settings(std::move(monitorSettings)),
      startedAt(settings.steadyClock ? settings.steadyClock() : steadyNow()),
      registry(std::make_unique<Registry>()),
      hashesFamily(counterFamily(*registry, "qor_miner_hashes_total",
                                 "Attempts hashed by all hashing threads.")),
      threadHashesFamily(counterFamily(*registry, "qor_miner_thread_hashes_total",
                                       "Attempts hashed by one hashing thread.")),
      sharesFamily(counterFamily(*registry, "qor_miner_shares_total",
                                 "Shares answered by the pool, by result (local-sign: rejected "
                                 "is sent minus accepted).")),
      requestsFamily(counterFamily(*registry, "qor_miner_pool_requests_total",
                                   "Finished pool requests by pool, path and outcome.")),
      durationFamily(prometheus::BuildHistogram()
                         .Name("qor_miner_pool_request_duration_seconds")
                         .Help("Duration of pool requests, failed ones included.")
                         .Register(*registry)),
      activeFamily(gaugeFamily(*registry, "qor_miner_pool_active",
                               "1 for the pool being mined, 0 for the backup pools.")),
      hashesTotal(hashesFamily.Add({})),
      sharesAccepted(sharesFamily.Add({{"result", "accepted"}})),
      sharesRejected(sharesFamily.Add({{"result", "rejected"}})),
      sharesStale(sharesFamily.Add({{"result", "stale"}})),
      sharesDropped(counterFamily(*registry, "qor_miner_shares_dropped_total",
                                  "Shares given up without an answer: queue overflow, age limit "
                                  "or stop.")
                        .Add({})),
      sharesPending(gaugeFamily(*registry, "qor_miner_shares_pending",
                                "Shares found and not yet answered by the pool.")
                        .Add({})),
      failovers(counterFamily(*registry, "qor_miner_pool_failovers_total",
                              "Times mining moved to another pool.")
                    .Add({})),
      onBackupPool(gaugeFamily(*registry, "qor_miner_pool_on_backup",
                               "1 while mining on a backup pool instead of the main one.")
                       .Add({})),
      jobHeight(
          gaugeFamily(*registry, "qor_miner_job_height", "Height of the current job.").Add({})),
      hugePageThreads(gaugeFamily(*registry, "qor_miner_huge_page_threads",
                                  "Hashing threads whose hash memory got 2 MiB huge pages.")
                          .Add({})),
      nonTemporalStores(gaugeFamily(*registry, "qor_miner_nontemporal_stores",
                                    "1 when the hash memory is written with non-temporal stores.")
                            .Add({})),
      history(kLongWindow, kMediumWindow) {
    gaugeFamily(*registry, "qor_miner_threads", "Configured hashing threads.")
        .Add({})
        .Set(settings.threads);
    gaugeFamily(*registry, "qor_miner_build_info", "Version, run mode and worker name; always 1.")
        .Add({{"version", settings.version}, {"mode", settings.mode}, {"worker", settings.worker}})
        .Set(1);
    gaugeFamily(*registry, "qor_miner_start_time_seconds",
                "Start of the run, in seconds since the Unix epoch.")
        .Add({})
        .Set(unixSecondsNow());
    Common::MutexLock lock(monitorMutex);
    for (const PoolInfo& pool : settings.pools) {
        registerPoolLocked(pool.name);
    }
    if (!settings.pools.empty()) {
        activePool = settings.pools.front().name;
        activeFamily.Add({{"pool", activePool}}).Set(1);
    }
}

MinerMonitor::~MinerMonitor() = default;

std::int64_t MinerMonitor::now() const {
    return settings.steadyClock ? settings.steadyClock() : steadyNow();
}

void MinerMonitor::registerPoolLocked(const std::string& name) {
    if (pools.count(name) != 0) {
        return;
    }
    pools.emplace(name, PoolState{});
    // Every series of a pool exists from the start, so that rates and alerts see a 0 before
    // the first failure rather than no series at all.
    activeFamily.Add({{"pool", name}});
    for (const char* path : kPoolPaths) {
        durationFamily.Add({{"pool", name}, {"path", path}}, kRequestBuckets);
        for (PoolRequestOutcome outcome : kOutcomes) {
            requestsFamily.Add(
                {{"pool", name}, {"path", path}, {"outcome", outcomeLabel(outcome)}});
        }
    }
}

void MinerMonitor::attachHashing(HashingSource source) {
    Common::MutexLock lock(monitorMutex);
    hashing = std::move(source);
    hashingAttached = true;
    lastHashAt = 0;
    noteHashesLocked(now());
}

void MinerMonitor::noteHashesLocked(std::int64_t nowNs) {
    std::uint64_t total = 0;
    for (std::uint64_t attempts : attemptsLocked()) {
        total += attempts;
    }
    // Threads still starting, or stopped, are another reason; their time does not count here.
    const bool running = hashingAttached && (!hashing.running || hashing.running());
    if (lastHashAt == 0 || total != lastHashTotal || !running) {
        lastHashTotal = total;
        lastHashAt = nowNs;
    }
}

void MinerMonitor::detachHashing() {
    Common::MutexLock lock(monitorMutex);
    if (!hashingAttached) {
        return;
    }
    detachedAttempts = attemptsLocked();
    hashing = HashingSource{};
    hashingAttached = false;
}

std::vector<std::uint64_t> MinerMonitor::attemptsLocked() const {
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
    jobHeight.Set(static_cast<double>(height));
    sharesPending.Set(static_cast<double>(pendingShares));
}

void MinerMonitor::countShares(const ShareCounts& counts) {
    sharesAccepted.Increment(static_cast<double>(counts.accepted));
    sharesRejected.Increment(static_cast<double>(counts.rejected));
    sharesStale.Increment(static_cast<double>(counts.stale));
}

void MinerMonitor::countDroppedShares(std::uint64_t count) {
    sharesDropped.Increment(static_cast<double>(count));
}

void MinerMonitor::recordPoolRequest(const PoolRequestReport& report) {
    const double seconds = std::chrono::duration<double>(report.duration).count();
    Common::MutexLock lock(monitorMutex);
    registerPoolLocked(report.pool);
    requestsFamily
        .Add({{"pool", report.pool},
              {"path", report.path},
              {"outcome", outcomeLabel(report.outcome)}})
        .Increment();
    durationFamily.Add({{"pool", report.pool}, {"path", report.path}}, kRequestBuckets)
        .Observe(seconds);
    PoolState& pool = pools[report.pool];
    if (report.outcome == PoolRequestOutcome::ok) {
        pool.lastOkAt = now();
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
    for (const auto& [poolName, state] : pools) {
        activeFamily.Add({{"pool", poolName}}).Set(poolName == name ? 1 : 0);
    }
    // The first pool given is the main one; any other is a backup.
    onBackupPool.Set(settings.pools.empty() || settings.pools.front().name != name ? 1 : 0);
}

void MinerMonitor::countFailover() {
    failovers.Increment();
}

void MinerMonitor::takeSample() {
    Common::MutexLock lock(monitorMutex);
    const std::int64_t nowNs = now();
    history.add(nowNs, attemptsLocked());
    noteHashesLocked(nowNs);
}

void MinerMonitor::syncScrapedMetricsLocked() {
    // The hashing threads keep their own counters; the metrics catch up with them here, at
    // scrape time, instead of costing the hashing path anything.
    const std::vector<std::uint64_t> attempts = attemptsLocked();
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < attempts.size(); ++k) {
        total += attempts[k];
        raiseTo(threadHashesFamily.Add({{"thread", std::to_string(k)}}), attempts[k]);
    }
    raiseTo(hashesTotal, total);
    hugePageThreads.Set(settings.hugePageThreads ? settings.hugePageThreads() : 0);
    nonTemporalStores.Set(settings.nonTemporalStores && settings.nonTemporalStores() ? 1 : 0);
}

std::string MinerMonitor::metricsText() {
    std::vector<prometheus::MetricFamily> families;
    {
        Common::MutexLock lock(monitorMutex);
        syncScrapedMetricsLocked();
        families = registry->Collect();
    }
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families);
    return text.str();
}

HealthReport MinerMonitor::healthLocked(std::int64_t nowNs) const {
    if (settings.stopFlag != nullptr && settings.stopFlag->load() != 0) {
        return {false, "stopping"};
    }
    if (!hashingAttached || (hashing.running && !hashing.running())) {
        return {false, "hashing threads not running"};
    }
    if (!settings.pools.empty()) {
        if (lastPoolOkAt == 0) {
            return {false, "no pool reply yet"};
        }
        const std::int64_t silentNs = nowNs - lastPoolOkAt;
        if (silentNs > settings.poolSilenceLimit.count()) {
            return {false, "no pool reply for " +
                               std::to_string(silentNs / static_cast<std::int64_t>(1e9)) + " s"};
        }
    }
    const std::int64_t idleNs = nowNs - lastHashAt;
    if (idleNs > settings.hashSilenceLimit.count()) {
        return {false, "no hash finished for " +
                           std::to_string(idleNs / static_cast<std::int64_t>(1e9)) + " s"};
    }
    return {true, "ok"};
}

HealthReport MinerMonitor::health() {
    Common::MutexLock lock(monitorMutex);
    const std::int64_t nowNs = now();
    noteHashesLocked(nowNs);
    return healthLocked(nowNs);
}

std::string MinerMonitor::statusJson() {
    Common::MutexLock lock(monitorMutex);
    const std::int64_t nowNs = now();
    noteHashesLocked(nowNs);
    JsonWriter json;
    json.beginObject();
    json.key("version").string(settings.version);
    json.key("mode").string(settings.mode);
    json.key("worker").string(settings.worker);
    json.key("payout").string(settings.payout);
    json.key("uptime_seconds")
        .number(static_cast<double>(nowNs - startedAt) / kNanosecondsPerSecond);
    json.key("health").string(healthLocked(nowNs).reason);
    json.key("threads").count(settings.threads);
    json.key("huge_page_threads")
        .integer(settings.hugePageThreads ? settings.hugePageThreads() : 0);
    json.key("hash_rate_10s").number(history.rate(kShortWindow));
    json.key("hash_rate_60s").number(history.rate(kMediumWindow));
    json.key("hash_rate_15m").number(history.rate(kLongWindow));
    json.key("thread_hash_rates").beginArray();
    for (double rate : history.perThreadRates()) {
        json.number(rate);
    }
    json.endArray();
    json.key("shares").beginObject();
    json.key("accepted").count(static_cast<std::uint64_t>(sharesAccepted.Value()));
    json.key("rejected").count(static_cast<std::uint64_t>(sharesRejected.Value()));
    json.key("stale").count(static_cast<std::uint64_t>(sharesStale.Value()));
    json.key("dropped").count(static_cast<std::uint64_t>(sharesDropped.Value()));
    json.key("pending").count(static_cast<std::uint64_t>(sharesPending.Value()));
    json.endObject();
    json.key("job_height").integer(static_cast<std::int64_t>(jobHeight.Value()));
    const auto active = pools.find(activePool);
    if (active == pools.end()) {
        json.key("pool").null();
    } else {
        std::string url = activePool;
        for (const PoolInfo& pool : settings.pools) {
            if (pool.name == activePool) {
                url = pool.url;
            }
        }
        const PoolState& state = active->second;
        json.key("pool").beginObject();
        json.key("url").string(url);
        json.key("name").string(activePool);
        if (state.lastOkAt == 0) {
            json.key("last_round_trip_ms").null();
        } else {
            json.key("last_round_trip_ms").number(state.lastRoundTripMs);
        }
        json.key("consecutive_failures").count(state.consecutiveFailures);
        json.key("last_error").string(state.lastError);
        json.key("failovers").count(static_cast<std::uint64_t>(failovers.Value()));
        json.endObject();
    }
    json.endObject();
    return json.text();
}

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
