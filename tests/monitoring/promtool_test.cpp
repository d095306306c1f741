// Prometheus's own checker (promtool, from Debian's prometheus package) on everything the
// monitor can render: all metric families with series, two pools, every outcome, a failover.
// No errors and no lint warnings (names, units, help texts, counter suffixes).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "monitoring/miner_monitor.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

using Monitoring::HashingScope;
using Monitoring::HashingSource;
using Monitoring::MinerMonitor;
using Monitoring::MonitorSettings;
using Monitoring::PoolInfo;
using Tavrin::PoolRequestOutcome;
using Tavrin::PoolRequestReport;

namespace {

// Runs "promtool check metrics" on `text`; returns its exit status and what it printed.
std::pair<int, std::string> promtoolCheckMetrics(const std::string& text) {
    TestSupport::TemporaryDirectory directory("promtool");
    const std::string file = directory.write("scrape.txt", text);
    TestSupport::ChildProcess promtool(
        {"/bin/sh", "-c", std::string(QOR_PROMTOOL) + " check metrics < '" + file + "'"});
    const std::optional<int> status = promtool.wait(60000);
    return {status.value_or(-1), promtool.standardOutput() + promtool.standardError()};
}

TEST(PromtoolCheckMetrics, EveryFamilyTheMonitorRendersPassesTheLinter) {
    MonitorSettings settings;
    settings.version = "5.0.0";
    settings.mode = "local_sign";
    settings.worker = "rig-1";
    settings.payout = "12345-7-K3QZ-E";
    settings.threads = 3;
    settings.pools = {PoolInfo{"pool.example:443", "https://pool.example"},
                      PoolInfo{"10.0.0.2:8443", "https://10.0.0.2:8443"}};
    settings.hugePageThreads = [] { return 3; };
    settings.nonTemporalStores = [] { return true; };
    MinerMonitor monitor(settings);
    HashingScope scope(&monitor, HashingSource{[] {
                                                   return std::vector<std::uint64_t>{10, 20, 30};
                                               },
                                               {}});
    monitor.countShares({10, 2, 1});
    monitor.countDroppedShares(3);
    monitor.setProgress(1000, 5);
    for (const char* pool : {"pool.example:443", "10.0.0.2:8443"}) {
        for (const char* path : {"/work", "/share"}) {
            for (PoolRequestOutcome outcome :
                 {PoolRequestOutcome::ok, PoolRequestOutcome::transportError,
                  PoolRequestOutcome::httpError, PoolRequestOutcome::fatal}) {
                monitor.recordPoolRequest(PoolRequestReport{
                    pool, path, outcome, std::chrono::milliseconds(12), "some error"});
            }
        }
    }
    monitor.setActivePool("10.0.0.2:8443");
    monitor.countFailover();

    const std::string text = monitor.metricsText();
    const auto [status, output] = promtoolCheckMetrics(text);
    EXPECT_EQ(status, 0) << output << "\n" << text;
    EXPECT_EQ(output, "") << text;
}

TEST(PromtoolCheckMetrics, TheCheckerCatchesWhatItShould) {
    // The check above would pass vacuously if promtool were not really reading the text.
    const auto [status, output] = promtoolCheckMetrics(
        "# HELP qor_miner_hashes Attempts.\n# TYPE qor_miner_hashes counter\n"
        "qor_miner_hashes 1\n");
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("counter metrics should have \"_total\" suffix"), std::string::npos)
        << output;
}

}  // namespace
