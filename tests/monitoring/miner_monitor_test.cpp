/*
 * Checks the miner monitor against a clock the test moves by hand. Figures are read back from its
 * metrics text with sampleValue, and its status JSON goes through a strict parser. The fixture's
 * settings hand the monitor callbacks and pointers into fixture fields, so a test changes those
 * fields or advances the clock between calls and the monitor sees the new values on its next read.
 * A HashingScope attaches a source of per-thread counters and a running flag for its lifetime. The
 * last test drives the hooks from several threads while another renders and samples.
 */
#include "monitoring/miner_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tests/monitoring/metrics_text.h"
#include "tests/monitoring/strict_json.h"

using Monitoring::HashingScope;
using Monitoring::HashingSource;
using Monitoring::MinerMonitor;
using Monitoring::MonitorSettings;
using Monitoring::PoolInfo;
using MonitoringTest::numberAt;
using MonitoringTest::parseStrictJson;
using MonitoringTest::sampleValue;
using Tavrin::PoolRequestOutcome;
using Tavrin::PoolRequestReport;

using namespace std::chrono_literals;

namespace {

// One second in nanoseconds, the unit report() takes for durations.
constexpr std::int64_t kSecond = 1'000'000'000;
const std::string kMain = "pool.example:8443";
const std::string kBackup = "10.0.0.2:8443";

// A monitor on a clock the test moves, with a main and a backup pool.
class MonitorFixture : public ::testing::Test {
  protected:
    // settings() captures `this`, so the fields its callbacks and pointers use must outlive
    // `monitor`.
    MonitorFixture() { monitor = std::make_unique<MinerMonitor>(settings()); }

    MonitorSettings settings() {
        MonitorSettings s;
        s.version = "5.0.0";
        s.mode = "local_sign";
        s.worker = "rig-7";
        s.payout = "QQQQQQQQQQQQQQQQQQ...77777777";
        s.threads = 2;
        s.pools = {PoolInfo{kMain, "https://pool.example:8443"},
                   PoolInfo{kBackup, "https://10.0.0.2:8443"}};
        // Read on each call, so changing `hugePages` or `streaming` later shows in the next
        // scrape.
        s.hugePageThreads = [this] { return hugePages.load(); };
        s.nonTemporalStores = [this] { return streaming.load(); };
        s.stopFlag = &stopFlag;
        s.clock = &clock;
        return s;
    }

    // The two threads' counters the monitor reads.
    HashingSource source() {
        // Returns the fixture's two counters as they are at read time, one element per thread, so
        // assigning `first` or `second` is what the monitor sees.
        return HashingSource{[this] {
                                 return std::vector<std::uint64_t>{first, second};
                             },
                             [this] { return running.load(); }};
    }

    // Wraps the arguments into a report with a nanosecond duration; the error text defaults to
    // empty.
    void report(const std::string& pool, const std::string& path, PoolRequestOutcome outcome,
                std::int64_t durationNs, const std::string& error = "") {
        monitor->recordPoolRequest(
            PoolRequestReport{pool, path, outcome, std::chrono::nanoseconds(durationNs), error});
    }

    // Returns -1 and records a failure when the series is missing, so a missing series does not
    // pass as 0.
    double metric(const std::string& series) {
        const std::optional<double> value = sampleValue(monitor->metricsText(), series);
        EXPECT_TRUE(value.has_value()) << series;
        return value.value_or(-1);
    }

    Common::ManualClock clock;
    std::atomic<int> stopFlag{0};
    std::atomic<int> hugePages{0};
    std::atomic<bool> streaming{false};
    std::atomic<bool> running{true};
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    // Declared last, so it is destroyed before the clock and flags it points to.
    std::unique_ptr<MinerMonitor> monitor;
};

TEST_F(MonitorFixture, HashCountersAreReadAtScrapeTimeAndNeverGoDown) {
    EXPECT_EQ(metric("qor_miner_hashes_total"), 0);
    {
        HashingScope scope(monitor.get(), source());
        first = 1000;
        second = 2345;
        // 1000 + 2345 = 3345, the sum of both threads read at scrape time.
        EXPECT_EQ(metric("qor_miner_hashes_total"), 3345);
        EXPECT_EQ(metric(R"(qor_miner_thread_hashes_total{thread="0"})"), 1000);
        EXPECT_EQ(metric(R"(qor_miner_thread_hashes_total{thread="1"})"), 2345);
        first = 1500;
        // 1500 + 2345 = 3845.
        EXPECT_EQ(metric("qor_miner_hashes_total"), 3845);
    }
    // The source's counters are gone; what they reached stays, and a new source adds to it.
    first = 0;
    second = 0;
    // After the scope ends the monitor keeps 3845 even though the counters went back to 0.
    EXPECT_EQ(metric("qor_miner_hashes_total"), 3845);
    HashingScope again(monitor.get(), source());
    first = 5;
    // 3845 + 5 = 3850. The per-thread series also carries on from where thread 0 stopped: 1500 + 5
    // = 1505.
    EXPECT_EQ(metric("qor_miner_hashes_total"), 3850);
    EXPECT_EQ(metric(R"(qor_miner_thread_hashes_total{thread="0"})"), 1505);
}

TEST_F(MonitorFixture, SharesQueueJobAndMachineFigures) {
    // By the expectations below, the triple is accepted, rejected, stale, and each call adds to
    // the totals: 5+1 = 6, 2+0 = 2, 0+3 = 3.
    monitor->countShares({5, 2, 0});
    monitor->countShares({1, 0, 3});
    monitor->countDroppedShares(4);
    monitor->countDroppedShares(1);
    // Job height and pending shares; pending is replaced, not added, as the later call with 0
    // shows.
    monitor->setProgress(123456, 17);
    hugePages = 2;
    streaming = true;
    EXPECT_EQ(metric(R"(qor_miner_shares_total{result="accepted"})"), 6);
    EXPECT_EQ(metric(R"(qor_miner_shares_total{result="rejected"})"), 2);
    EXPECT_EQ(metric(R"(qor_miner_shares_total{result="stale"})"), 3);
    EXPECT_EQ(metric("qor_miner_shares_dropped_total"), 5);
    EXPECT_EQ(metric("qor_miner_shares_pending"), 17);
    EXPECT_EQ(metric("qor_miner_job_height"), 123456);
    EXPECT_EQ(metric("qor_miner_threads"), 2);
    EXPECT_EQ(metric("qor_miner_huge_page_threads"), 2);
    // A true flag is exposed as 1.
    EXPECT_EQ(metric("qor_miner_nontemporal_stores"), 1);
    EXPECT_EQ(metric(R"(qor_miner_build_info{mode="local_sign",version="5.0.0",worker="rig-7"})"),
              1);
    EXPECT_GT(metric("qor_miner_start_time_seconds"), 1.6e9);
    monitor->setProgress(123457, 0);
    EXPECT_EQ(metric("qor_miner_shares_pending"), 0);
}

TEST_F(MonitorFixture, PoolRequestsByOutcomeAndFailover) {
    // Every series of both pools exists before the first request.
    const std::string okWork =
        R"(qor_miner_pool_requests_total{outcome="ok",path="/work",pool=")" + kMain + "\"}";
    // Every outcome and path series exists at 0 for both configured pools before any request.
    EXPECT_EQ(metric(okWork), 0);
    EXPECT_EQ(metric(R"(qor_miner_pool_requests_total{outcome="fatal",path="/share",pool=")" +
                     kBackup + "\"}"),
              0);
    // The first configured pool starts as the active one.
    EXPECT_EQ(metric(R"(qor_miner_pool_active{pool=")" + kMain + "\"}"), 1);
    EXPECT_EQ(metric(R"(qor_miner_pool_active{pool=")" + kBackup + "\"}"), 0);
    EXPECT_EQ(metric("qor_miner_pool_failovers_total"), 0);
    EXPECT_EQ(metric("qor_miner_pool_on_backup"), 0);

    // For /work, 3 ms falls in the 0.005 bucket and 40 ms in 0.05. Buckets are cumulative, giving
    // counts 1 and 2.
    report(kMain, "/work", PoolRequestOutcome::ok, 3'000'000);
    report(kMain, "/work", PoolRequestOutcome::ok, 40'000'000);
    report(kMain, "/share", PoolRequestOutcome::transportError, 2 * kSecond, "connect failed");
    report(kMain, "/share", PoolRequestOutcome::httpError, 20 * kSecond, "pool HTTP 503 busy");
    report(kMain, "/share", PoolRequestOutcome::fatal, 1'000'000, "pool HTTP 400 bad");
    EXPECT_EQ(metric(okWork), 2);
    for (const char* outcome : {"transport_error", "http_error", "fatal"}) {
        EXPECT_EQ(metric(std::string(R"(qor_miner_pool_requests_total{outcome=")") + outcome +
                         R"(",path="/share",pool=")" + kMain + "\"}"),
                  1)
            << outcome;
    }
    const std::string histogram =
        R"(qor_miner_pool_request_duration_seconds_bucket{path="/work",pool=")" + kMain;
    EXPECT_EQ(metric(histogram + R"(",le="0.005"})"), 1);
    EXPECT_EQ(metric(histogram + R"(",le="0.05"})"), 2);
    const std::string shares =
        R"(qor_miner_pool_request_duration_seconds_bucket{path="/share",pool=")" + kMain;
    // For /share, the durations are 2 s, 20 s and 1 ms. Cumulative counts are 1 at 0.005, 2 at 2.5
    // and 15, and 3 at 30. Their sum is 2 + 20 + 0.001 = 22.001.
    EXPECT_EQ(metric(shares + R"(",le="0.005"})"), 1);
    EXPECT_EQ(metric(shares + R"(",le="2.5"})"), 2);
    EXPECT_EQ(metric(shares + R"(",le="15"})"), 2);
    EXPECT_EQ(metric(shares + R"(",le="30"})"), 3);
    EXPECT_NEAR(metric(R"(qor_miner_pool_request_duration_seconds_sum{path="/share",pool=")" +
                       kMain + "\"}"),
                22.001, 1e-9);

    // Switching the active pool and counting a failover are separate calls. on_backup becomes 1
    // once the active pool is not the first one.
    monitor->setActivePool(kBackup);
    monitor->countFailover();
    EXPECT_EQ(metric(R"(qor_miner_pool_active{pool=")" + kMain + "\"}"), 0);
    EXPECT_EQ(metric(R"(qor_miner_pool_active{pool=")" + kBackup + "\"}"), 1);
    EXPECT_EQ(metric("qor_miner_pool_failovers_total"), 1);
    EXPECT_EQ(metric("qor_miner_pool_on_backup"), 1);
    // A pool the run was not started with gets its series when it first shows up.
    report("203.0.113.9:443", "/work", PoolRequestOutcome::ok, 1'000'000);
    EXPECT_EQ(metric(R"(qor_miner_pool_active{pool="203.0.113.9:443"})"), 0);
    EXPECT_EQ(
        metric(
            R"(qor_miner_pool_requests_total{outcome="ok",path="/work",pool="203.0.113.9:443"})"),
        1);
    // Back on the main pool.
    monitor->setActivePool(kMain);
    // Going back to the main pool is counted as a failover too, making 2.
    monitor->countFailover();
    EXPECT_EQ(metric(R"(qor_miner_pool_active{pool=")" + kMain + "\"}"), 1);
    EXPECT_EQ(metric(R"(qor_miner_pool_active{pool=")" + kBackup + "\"}"), 0);
    EXPECT_EQ(metric("qor_miner_pool_on_backup"), 0);
    EXPECT_EQ(metric("qor_miner_pool_failovers_total"), 2);
}

TEST_F(MonitorFixture, HealthSaysWhyInOrderOfImportance) {
    // With no source attached, the threads check comes first.
    EXPECT_EQ(monitor->health().reason, "hashing threads not running");
    HashingScope scope(monitor.get(), source());
    // Threads run but no pool has answered, so the monitor is not healthy.
    EXPECT_EQ(monitor->health().reason, "no pool reply yet");
    EXPECT_FALSE(monitor->health().healthy);

    report(kMain, "/share", PoolRequestOutcome::ok, 1'000'000);
    EXPECT_TRUE(monitor->health().healthy);
    EXPECT_EQ(monitor->health().reason, "ok");
    // Failures do not count as answers; 120 s of them are a silent pool. The threads hash on.
    clock.advance(120s);
    first += 1000;
    report(kMain, "/work", PoolRequestOutcome::httpError, 1'000'000, "pool HTTP 503 busy");
    EXPECT_TRUE(monitor->health().healthy);
    clock.advance(11s);
    // 120 + 11 = 131 s since the only good reply.
    EXPECT_EQ(monitor->health().reason, "no pool reply for 131 s");
    EXPECT_FALSE(monitor->health().healthy);
    // A reply from any of the pools ends it.
    report(kBackup, "/work", PoolRequestOutcome::ok, 1'000'000);
    EXPECT_TRUE(monitor->health().healthy);

    // Threads not running outranks the pool check, which is fresh here.
    running = false;
    EXPECT_EQ(monitor->health().reason, "hashing threads not running");
    running = true;
    // With threads running again, a set stop flag makes the reason "stopping".
    stopFlag = 1;
    EXPECT_EQ(monitor->health().reason, "stopping");
    EXPECT_FALSE(monitor->health().healthy);
}

TEST_F(MonitorFixture, NoHashFinishedForThirtySecondsIsUnhealthy) {
    HashingScope scope(monitor.get(), source());
    report(kMain, "/work", PoolRequestOutcome::ok, 1'000'000);
    // The hash at 25 s restarts the hashing clock.
    clock.advance(25s);
    first += 10;
    EXPECT_TRUE(monitor->health().healthy);
    // A rig at 0 H/s, however well its pool answers (a trickled reply, no usable work).
    clock.advance(30s);
    report(kMain, "/share", PoolRequestOutcome::ok, 1'000'000);
    EXPECT_TRUE(monitor->health().healthy);
    clock.advance(1s);
    EXPECT_FALSE(monitor->health().healthy);
    // 30 + 1 = 31 s since `first` last changed; the status JSON reports the same reason.
    EXPECT_EQ(monitor->health().reason, "no hash finished for 31 s");
    EXPECT_EQ(parseStrictJson(monitor->statusJson()).get<std::string>("health"),
              "no hash finished for 31 s");
    // One hash on any thread ends it.
    second += 1;
    EXPECT_TRUE(monitor->health().healthy);
    // Threads that are not running say so; the time they were down is not counted as idle.
    running = false;
    clock.advance(60s);
    report(kMain, "/work", PoolRequestOutcome::ok, 1'000'000);
    EXPECT_EQ(monitor->health().reason, "hashing threads not running");
    running = true;
    EXPECT_TRUE(monitor->health().healthy);
}

TEST_F(MonitorFixture, WithoutPoolsOnlyTheHashingThreadsCount) {
    MonitorSettings benchmark = settings();
    benchmark.mode = "benchmark";
    benchmark.pools.clear();
    // With no pools, health depends only on attached, running threads, and the status has a null
    // pool.
    MinerMonitor bench(benchmark);
    EXPECT_EQ(bench.health().reason, "hashing threads not running");
    HashingScope scope(&bench, source());
    EXPECT_TRUE(bench.health().healthy);
    EXPECT_TRUE(parseStrictJson(bench.statusJson()).get_child("pool").data() == "null");
}

TEST_F(MonitorFixture, StatusIsValidJsonWithRatesSharesAndThePoolState) {
    HashingScope scope(monitor.get(), source());
    // A first sample at time 0, then 60 samples a second apart, with 10 and 30 more hashes per
    // second. The rates come out 10 and 30 per thread and 40 in total. Even the 15 m window gives
    // 40 from only 60 s of samples.
    monitor->takeSample();
    for (int i = 0; i < 60; ++i) {
        clock.advance(1s);
        first += 10;
        second += 30;
        monitor->takeSample();
    }
    monitor->countShares({9, 1, 2});
    monitor->countDroppedShares(3);
    monitor->setProgress(777, 4);
    // 12,500,000 ns is reported as a 12.5 ms round trip.
    report(kMain, "/work", PoolRequestOutcome::ok, 12'500'000);
    // A hostile error text: quotes, backslashes, control characters, bytes that are not UTF-8.
    const std::string hostile = "pool said \"no\" \\ C:\\x\\\n\t\x01 \xff end";
    report(kMain, "/share", PoolRequestOutcome::fatal, 1'000'000, hostile);
    // Two failures after the last success give 2 consecutive failures.
    report(kMain, "/share", PoolRequestOutcome::transportError, 1'000'000, hostile);

    const std::string text = monitor->statusJson();
    const auto status = parseStrictJson(text);
    EXPECT_EQ(status.get<std::string>("version"), "5.0.0");
    EXPECT_EQ(status.get<std::string>("mode"), "local_sign");
    EXPECT_EQ(status.get<std::string>("worker"), "rig-7");
    EXPECT_EQ(status.get<std::string>("payout"), "QQQQQQQQQQQQQQQQQQ...77777777");
    EXPECT_DOUBLE_EQ(numberAt(status, "uptime_seconds"), 60.0);
    EXPECT_EQ(status.get<std::string>("health"), "ok");
    EXPECT_EQ(numberAt(status, "threads"), 2);
    EXPECT_DOUBLE_EQ(numberAt(status, "hash_rate_10s"), 40.0);
    EXPECT_DOUBLE_EQ(numberAt(status, "hash_rate_60s"), 40.0);
    EXPECT_DOUBLE_EQ(numberAt(status, "hash_rate_15m"), 40.0);
    std::vector<double> threadRates;
    for (const auto& entry : status.get_child("thread_hash_rates")) {
        threadRates.push_back(std::stod(entry.second.data()));
    }
    EXPECT_EQ(threadRates, (std::vector<double>{10.0, 30.0}));
    EXPECT_EQ(numberAt(status, "shares.accepted"), 9);
    EXPECT_EQ(numberAt(status, "shares.rejected"), 1);
    EXPECT_EQ(numberAt(status, "shares.stale"), 2);
    EXPECT_EQ(numberAt(status, "shares.dropped"), 3);
    EXPECT_EQ(numberAt(status, "shares.pending"), 4);
    EXPECT_EQ(numberAt(status, "job_height"), 777);
    EXPECT_EQ(status.get<std::string>("pool.url"), "https://pool.example:8443");
    EXPECT_EQ(status.get<std::string>("pool.name"), kMain);
    EXPECT_DOUBLE_EQ(numberAt(status, "pool.last_round_trip_ms"), 12.5);
    EXPECT_EQ(numberAt(status, "pool.consecutive_failures"), 2);
    // Quotes, backslashes and control characters come back unchanged through the JSON. The byte
    // that is not UTF-8 comes back as a replacement sequence.
    EXPECT_EQ(status.get<std::string>("pool.last_error"),
              "pool said \"no\" \\ C:\\x\\\n\t\x01 \xef\xbf\xbd end");
    EXPECT_EQ(numberAt(status, "pool.failovers"), 0);

    // A secret echoed in an error text never reaches the document.
    const std::string secret(64, 'f');
    // Only the first 32 characters are searched for, so a partly kept secret also fails. The whole
    // rejected text is replaced in the status.
    report(kMain, "/work", PoolRequestOutcome::fatal, 1'000'000, "unknown miner " + secret);
    const std::string again = monitor->statusJson();
    EXPECT_EQ(again.find(secret.substr(0, 32)), std::string::npos) << again;
    EXPECT_EQ(parseStrictJson(again).get<std::string>("pool.last_error"),
              "unknown miner [redacted]");
}

// The hooks come from the mining threads while the listener's thread renders and samples: every
// event is counted exactly once, and nothing races (the ThreadSanitizer build runs this too).
TEST_F(MonitorFixture, HooksFromManyThreadsWhileRenderedLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEvents = 500;
    std::atomic<bool> done{false};
    // Renders and samples without pause until every writer has finished, so each hook call
    // overlaps reads.
    std::thread reader([&] {
        while (!done.load()) {
            monitor->metricsText();
            monitor->statusJson();
            monitor->health();
            monitor->takeSample();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEvents; ++i) {
                // Each call adds one accepted and one stale share.
                monitor->countShares({1, 0, 1});
                monitor->countDroppedShares(1);
                monitor->setProgress(i, static_cast<std::uint64_t>(t));
                report(t % 2 == 0 ? kMain : kBackup, "/share", PoolRequestOutcome::ok, 1'000'000);
                // i = 0, 100, 200, 300 and 400: 5 failovers per thread, 4 × 500 / 100 = 20 in all.
                if (i % 100 == 0) {
                    monitor->setActivePool(t % 2 == 0 ? kMain : kBackup);
                    monitor->countFailover();
                }
            }
        });
    }
    // One run's hashing threads come and go (one source at a time, as in the miner).
    writers.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i) {
            // Attaching and detaching 500 times, each source reporting 1 and 2 hashes.
            HashingScope scope(monitor.get(),
                               HashingSource{[] {
                                                 return std::vector<std::uint64_t>{1, 2};
                                             },
                                             {}});
        }
    });
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Set only after all writers are joined, so the reader overlaps every write.
    done = true;
    reader.join();
    // 4 threads × 500 events = 2000 of each counted event.
    constexpr double kTotal = kThreads * kEvents;
    EXPECT_EQ(metric(R"(qor_miner_shares_total{result="accepted"})"), kTotal);
    EXPECT_EQ(metric(R"(qor_miner_shares_total{result="stale"})"), kTotal);
    EXPECT_EQ(metric("qor_miner_shares_dropped_total"), kTotal);
    // Even threads report to the main pool and odd ones to the backup, so only the sum across both
    // pools is 2000.
    EXPECT_EQ(metric(R"(qor_miner_pool_requests_total{outcome="ok",path="/share",pool=")" + kMain +
                     "\"}") +
                  metric(R"(qor_miner_pool_requests_total{outcome="ok",path="/share",pool=")" +
                         kBackup + "\"}"),
              kTotal);
    EXPECT_EQ(metric("qor_miner_pool_failovers_total"), kThreads * kEvents / 100);
    // Each detach kept what its source had counted: 1 and 2 per scope.
    EXPECT_EQ(metric("qor_miner_hashes_total"), 3.0 * kEvents);
}

}  // namespace
