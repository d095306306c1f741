/*
 * Builds a prometheus-cpp registry with every family the miner exports, keeps references to the
 * single counters and gauges the monitor moves, and renders the whole registry as text on demand.
 * The constructor registers the fixed series and sets the identity gauges once. addPool makes a
 * pool's labelled series ahead of use, and the share, progress, request and failover methods move
 * counters as events arrive. Hash counts are not pushed: text() pulls the per-thread totals at
 * scrape time and raises the counters to them before serializing. The accessors read counter
 * values back for the status document.
 */
#include "monitoring/miner_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <sstream>

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::Registry;
using Tavrin::PoolRequestOutcome;
using Tavrin::PoolRequestReport;

namespace Monitoring {

namespace {

// Pool round trips from a quick loopback answer to the 15 s request bound and a little beyond.
const Histogram::BucketBoundaries kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                     1,     2.5,  5,     10,   15,  30};
// Only the paths of the pool protocol get series of their own.
const char* const kPoolPaths[] = {"/work", "/share"};

// The switch names each outcome. The trailing return covers a value outside the enumeration, which
// then gets the "fatal" label.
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

// Lists every outcome so that addPool can make one request series per outcome. It must name the
// same outcomes that outcomeLabel handles.
const PoolRequestOutcome kOutcomes[] = {PoolRequestOutcome::ok, PoolRequestOutcome::transportError,
                                        PoolRequestOutcome::httpError, PoolRequestOutcome::fatal};

// Uses wall-clock time, since the start gauge is read as Unix epoch seconds. Truncating to
// milliseconds and then dividing by 1e3 keeps three decimals: 1234 ms since the epoch gives 1.234.
double unixSecondsNow() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()) /
           1e3;
}

// Each call registers a new family, so the constructor uses each metric name once.
Family<Counter>& counterFamily(Registry& registry, const std::string& name,
                               const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

Family<Gauge>& gaugeFamily(Registry& registry, const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

// A counter can only be incremented, so an absolute count is reached by adding the difference. For
// example, with the counter at 100 and a value of 150, it adds 50. A value at or below the current
// one leaves the counter unchanged.
void raiseTo(Counter& counter, std::uint64_t value) {
    const double target = static_cast<double>(value);
    const double current = counter.Value();
    if (target > current) {
        counter.Increment(target - current);
    }
}

}  // namespace

// The family and counter references point into the registry owned here. They are initialized in
// declaration order: the registry first, then the families, then the counters taken from those
// families by Add. Reordering the header's members would bind references before their family
// exists.
MinerMetrics::MinerMetrics(const MetricsIdentity& identity)
    : registry(std::make_unique<Registry>()),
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
      failoverCount(counterFamily(*registry, "qor_miner_pool_failovers_total",
                                  "Times mining moved to another pool.")
                        .Add({})),
      onBackupPool(gaugeFamily(*registry, "qor_miner_pool_on_backup",
                               "1 while mining on a backup pool instead of the main one.")
                       .Add({})),
      jobHeightGauge(
          gaugeFamily(*registry, "qor_miner_job_height", "Height of the current job.").Add({})),
      hugePageThreadsGauge(gaugeFamily(*registry, "qor_miner_huge_page_threads",
                                       "Hashing threads whose hash memory got 2 MiB huge pages.")
                               .Add({})),
      nonTemporalStoresGauge(
          gaugeFamily(*registry, "qor_miner_nontemporal_stores",
                      "1 when the hash memory is written with non-temporal stores.")
              .Add({})) {
    // Threads, build info and start time are set once and never changed, so no member keeps them.
    // Build info carries the identity in its labels and always holds 1.
    gaugeFamily(*registry, "qor_miner_threads", "Configured hashing threads.")
        .Add({})
        .Set(identity.threads);
    gaugeFamily(*registry, "qor_miner_build_info", "Version, run mode and worker name; always 1.")
        .Add({{"version", identity.version}, {"mode", identity.mode}, {"worker", identity.worker}})
        .Set(1);
    gaugeFamily(*registry, "qor_miner_start_time_seconds",
                "Start of the run, in seconds since the Unix epoch.")
        .Add({})
        .Set(unixSecondsNow());
}

MinerMetrics::~MinerMetrics() = default;

void MinerMetrics::addPool(const std::string& name) {
    // insert reports false for a name already known, so a repeated call makes no new series.
    if (!poolNames.insert(name).second) {
        return;
    }
    activeFamily.Add({{"pool", name}});
    // For each of the two pool paths, makes one duration histogram and one request counter per
    // outcome. That gives 8 request counters and 2 histograms per pool, all at zero.
    for (const char* path : kPoolPaths) {
        durationFamily.Add({{"pool", name}, {"path", path}}, kRequestBuckets);
        for (PoolRequestOutcome outcome : kOutcomes) {
            requestsFamily.Add(
                {{"pool", name}, {"path", path}, {"outcome", outcomeLabel(outcome)}});
        }
    }
}

void MinerMetrics::setActivePool(const std::string& name, bool onBackup) {
    // addPool runs first so that a name not yet seen also gets its gauge and series.
    addPool(name);
    for (const std::string& pool : poolNames) {
        // Add returns the existing gauge for known labels. After the loop, exactly one pool gauge
        // holds 1 and every other added pool holds 0.
        activeFamily.Add({{"pool", pool}}).Set(pool == name ? 1 : 0);
    }
    onBackupPool.Set(onBackup ? 1 : 0);
}

// The counts are increments since the last call, not running totals.
void MinerMetrics::countShares(const ShareCounts& counts) {
    sharesAccepted.Increment(static_cast<double>(counts.accepted));
    sharesRejected.Increment(static_cast<double>(counts.rejected));
    sharesStale.Increment(static_cast<double>(counts.stale));
}

void MinerMetrics::countDroppedShares(std::uint64_t count) {
    sharesDropped.Increment(static_cast<double>(count));
}

// Both are gauges and are overwritten, not accumulated.
void MinerMetrics::setProgress(std::int64_t jobHeight, std::uint64_t pendingShares) {
    jobHeightGauge.Set(static_cast<double>(jobHeight));
    sharesPending.Set(static_cast<double>(pendingShares));
}

// For a known pool and path, Add returns the series made by addPool. A path outside kPoolPaths
// gets a new series here, without the zero start.
void MinerMetrics::countRequest(const PoolRequestReport& report) {
    requestsFamily
        .Add({{"pool", report.pool},
              {"path", report.path},
              {"outcome", outcomeLabel(report.outcome)}})
        .Increment();
    // The duration is converted to seconds as a double. For example, 250 ms observes 0.25, which
    // lands in the 0.25 bucket.
    durationFamily.Add({{"pool", report.pool}, {"path", report.path}}, kRequestBuckets)
        .Observe(std::chrono::duration<double>(report.duration).count());
}

void MinerMetrics::countFailover() {
    failoverCount.Increment();
}

// Reads the counters back as doubles truncated to integers. The brace order fills answered
// (accepted, rejected, stale), then dropped, then pending.
ShareTotals MinerMetrics::shares() const {
    return {{static_cast<std::uint64_t>(sharesAccepted.Value()),
             static_cast<std::uint64_t>(sharesRejected.Value()),
             static_cast<std::uint64_t>(sharesStale.Value())},
            static_cast<std::uint64_t>(sharesDropped.Value()),
            static_cast<std::uint64_t>(sharesPending.Value())};
}

std::int64_t MinerMetrics::jobHeight() const {
    return static_cast<std::int64_t>(jobHeightGauge.Value());
}

std::uint64_t MinerMetrics::failovers() const {
    return static_cast<std::uint64_t>(failoverCount.Value());
}

std::string MinerMetrics::text(const std::vector<std::uint64_t>& attempts, int hugePageThreads,
                               bool nonTemporalStores) {
    // The hashing threads keep their own counters; the metrics catch up with them here, at
    // scrape time, instead of costing the hashing path anything.
    std::uint64_t total = 0;
    // Thread k's series is labelled thread="k" and is created at the first scrape that sees that
    // index. For example, attempts {10, 20} raises thread 0 to 10 and thread 1 to 20, and the loop
    // sums them to 30.
    for (std::size_t k = 0; k < attempts.size(); ++k) {
        total += attempts[k];
        raiseTo(threadHashesFamily.Add({{"thread", std::to_string(k)}}), attempts[k]);
    }
    // The total is raised after the loop, so it matches the sum of the per-thread values it just
    // set.
    raiseTo(hashesTotal, total);
    hugePageThreadsGauge.Set(hugePageThreads);
    nonTemporalStoresGauge.Set(nonTemporalStores ? 1 : 0);
    // Collect takes a snapshot of every family, and the serializer writes it in the text
    // exposition format.
    const std::vector<prometheus::MetricFamily> families = registry->Collect();
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families);
    return text.str();
}

}  // namespace Monitoring
