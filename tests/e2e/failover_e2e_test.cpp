// The real qor-pool-miner with backup pools, against real qor-pool-simulator processes on
// 127.0.0.1: the primary pool goes away and comes back on the same port, or the first pools are
// down from the start. The rules run at their real pace (30 s of silence to leave a pool, a
// return probe every 60 s), so these are the suite's longest runs; they spend most of it waiting.
// Each simulator verifies every share it is sent, so their counters say whether anything was
// misrouted, sent twice or lost.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/proxy_process.h"
#include "tests/support/simulator_process.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::ChildProcess;
using TestSupport::SimulatorProcess;

constexpr std::int64_t kRange = 256;
const std::string kAddress = std::string(50, 'Q') + std::string(50, '7');

// Difficulty 1 in both modes: every nonce and every record is a share, so holes are countable.
std::vector<std::string> simulatorOptions(const std::string& secret,
                                          std::optional<std::uint16_t> port = std::nullopt) {
    std::vector<std::string> options{
        "--difficulty", "1",   "--presigned-difficulty", "1", "--range", std::to_string(kRange),
        "--secret",     secret};
    if (port) {
        options.insert(options.end(), {"--port", std::to_string(*port)});
    }
    return options;
}

std::vector<std::string> minerArguments(bool presigned, const std::vector<std::string>& pools,
                                        const TestSupport::TestCertificates& certificates) {
    std::vector<std::string> arguments{QOR_MINER_BINARY, "--pool", pools[0]};
    for (std::size_t i = 1; i < pools.size(); ++i) {
        arguments.insert(arguments.end(), {"--backup-pool", pools[i]});
    }
    arguments.insert(arguments.end(),
                     {"--ca-file", certificates.caFile(), "--address", kAddress, "--worker",
                      "e2e-rig", "--secret-file", certificates.directory() + "/miner-secret.key",
                      "-t", "1", "--status-interval", "600"});
    if (presigned) {
        arguments.insert(arguments.end(), {"--presigned", "--batch", "8"});
    }
    return arguments;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The end of the line that says the rig left a pool for `backup`.
std::string unavailableLine(const std::string& backup) {
    return "); mining on backup pool " + backup + "\n";
}

struct Mode {
    const char* name;
    bool presigned;
};

void PrintTo(const Mode& mode, std::ostream* out) {
    *out << mode.name;
}

// These runs mostly wait out the real rules; the sanitized build checks the same roster, probe and
// exchange code in the run tests against loopback pools, so it leaves these minutes out.
class PoolFailover : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        if (kSanitizedBuild) {
            GTEST_SKIP() << "waits out the real 30 s and 60 s rules; covered by the normal build";
        }
    }
};

// The primary goes away mid-run and comes back on the same port; the backup serves TLS.
TEST_P(PoolFailover, MovesToTheBackupAndBackToThePrimaryLosingNothing) {
    const bool presigned = GetParam().presigned;
    TestSupport::TestCertificates certificates;
    auto primary = std::make_unique<SimulatorProcess>(simulatorOptions("primary"));
    SimulatorProcess backup(certificates, simulatorOptions("backup"));
    const std::uint16_t primaryPort = primary->port();
    const std::string primaryUrl = primary->url();
    ChildProcess miner(minerArguments(presigned, {primaryUrl, backup.url()}, certificates));
    ASSERT_TRUE(primary->waitForStat("accepted", 20, kMinerStartMs)) << miner.standardError();

    // The primary goes away: the miner mines on the backup within 35 s.
    ASSERT_EQ(primary->stop(), 0);
    const Common::JsonValue primaryFirstLife = primary->finalStats();
    primary.reset();
    const Clock::time_point stoppedAt = Clock::now();
    ASSERT_TRUE(backup.waitForStat("accepted", 1, 60000)) << miner.standardError();
    const double failover = secondsSince(stoppedAt);
    EXPECT_LE(failover, 35.0) << miner.standardError();
    ASSERT_TRUE(miner.waitForError(unavailableLine(backup.url()), 5000)) << miner.standardError();
    EXPECT_NE(miner.standardError().find("  pool " + primaryUrl + " unavailable ("),
              std::string::npos)
        << miner.standardError();

    // What the primary's first life handed out is given up after its 100 s age; only then does
    // it come back (its second life knows none of those jobs), on the same port.
    const Clock::time_point restartAt = Clock::now() + 101s;
    ASSERT_TRUE(backup.waitForStat("accepted", 2, 10000));
    std::this_thread::sleep_until(restartAt);
    // A pool that restarts hands out new work (another secret: other blobs, records and seed).
    primary =
        std::make_unique<SimulatorProcess>(simulatorOptions("primary-second-life", primaryPort));
    const Clock::time_point restartedAt = Clock::now();
    ASSERT_TRUE(
        miner.waitForError("  pool " + primaryUrl + " answers again; mining on it\n", 70000))
        << miner.standardError();
    ASSERT_TRUE(primary->waitForStat("accepted", 1, 30000)) << miner.standardError();
    const double comeback = secondsSince(restartedAt);
    EXPECT_LE(comeback, 65.0);
    std::cout << "failover after " << failover << " s, back on the primary " << comeback
              << " s after its restart\n";

    if (!presigned) {
        // No more work from the primary: the rig finishes every job it got from it.
        primary->control(R"({"faults":[{"fault":"status","path":"/work","status":400,)"
                         R"("error":"closed","times":-1}]})");
        expectEveryNonceOfEveryJobAccepted(*primary, kRange, 60000);
    } else {
        ASSERT_TRUE(primary->waitForStat("accepted", 40, 60000));
        // Every record the live pools handed out came back as a share, or was handed back (a
        // stop may cut the last hash group short, so this is read before it).
        EXPECT_EQ(backup.stats()["missed"].getInteger(), 0) << backup.stats().toString();
        EXPECT_EQ(primary->stats()["missed"].getInteger(), 0) << primary->stats().toString();
    }
    miner.signal(SIGINT);
    const std::optional<int> status = miner.wait(60000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);

    // Nothing misrouted, nothing sent twice, nothing unknown at any pool in any life.
    for (const Common::JsonValue& stats : {primaryFirstLife, backup.stats(), primary->stats()}) {
        expectNoBadShares(stats);
    }
    std::cout << "shares accepted: primary " << primaryFirstLife["accepted"].getInteger() << " + "
              << primary->stats()["accepted"].getInteger() << ", backup "
              << backup.stats()["accepted"].getInteger() << "\n";
}

// The first two pools are down from the start: the rig reaches the third within two outages.
TEST_P(PoolFailover, SkipsPoolsThatAreDownFromTheStart) {
    const bool presigned = GetParam().presigned;
    TestSupport::TestCertificates certificates;
    SimulatorProcess third(simulatorOptions("third"));
    const std::string first =
        "http://127.0.0.1:" + std::to_string(TestSupport::unusedLoopbackPort());
    const std::string second =
        "http://127.0.0.1:" + std::to_string(TestSupport::unusedLoopbackPort());
    const Clock::time_point startedAt = Clock::now();
    ChildProcess miner(minerArguments(presigned, {first, second, third.url()}, certificates));
    ASSERT_TRUE(third.waitForStat("accepted", 10, 120000)) << miner.standardError();
    const double reached = secondsSince(startedAt);
    EXPECT_LE(reached, 65.0 + kMinerStartMs / 1000.0) << miner.standardError();
    std::cout << "third pool mined " << reached << " s after the start\n";
    if (presigned) {
        // Read before the stop, which may cut the last hash group short.
        EXPECT_EQ(third.stats()["missed"].getInteger(), 0) << third.stats().toString();
    }
    miner.signal(SIGINT);
    const std::optional<int> status = miner.wait(60000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);

    const std::string errors = miner.standardError();
    EXPECT_NE(errors.find("  pool " + first + " unavailable ("), std::string::npos) << errors;
    EXPECT_NE(errors.find(unavailableLine(second)), std::string::npos) << errors;
    EXPECT_NE(errors.find("  pool " + second + " unavailable ("), std::string::npos) << errors;
    EXPECT_NE(errors.find(unavailableLine(third.url())), std::string::npos) << errors;
    expectNoBadShares(third);
    if (presigned) {
        EXPECT_NE(miner.standardOutput().find("backup    : " + second +
                                              "\nbackup    : " + third.url() + "\n"),
                  std::string::npos)
            << miner.standardOutput();
    }
}

// A primary that refuses every work request leaves the rig without work: it is left like a
// silent pool, at the real 30 s, and the line names the refusal.
TEST_P(PoolFailover, APrimaryRefusingEveryWorkRequestIsLeftForTheBackup) {
    const bool presigned = GetParam().presigned;
    const int status = presigned ? 404 : 403;
    TestSupport::TestCertificates certificates;
    SimulatorProcess primary(simulatorOptions("primary"));
    SimulatorProcess backup(simulatorOptions("backup"));
    primary.control(R"({"faults":[{"fault":"status","path":"/work","status":)" +
                    std::to_string(status) + R"(,"error":"unknown worker","times":-1}]})");
    ChildProcess miner(minerArguments(presigned, {primary.url(), backup.url()}, certificates));
    ASSERT_TRUE(primary.waitForStat("faults_applied", 1, kMinerStartMs)) << miner.standardError();
    const Clock::time_point refusedAt = Clock::now();
    ASSERT_TRUE(backup.waitForStat("accepted", 1, 60000)) << miner.standardError();
    const double reached = secondsSince(refusedAt);
    EXPECT_LE(reached, 35.0) << miner.standardError();
    std::cout << "backup mined " << reached << " s after the first refusal\n";
    miner.signal(SIGINT);
    const std::optional<int> exitStatus = miner.wait(60000);
    ASSERT_TRUE(exitStatus.has_value());
    EXPECT_EQ(*exitStatus, 0);
    EXPECT_NE(miner.standardError().find("  pool " + primary.url() + " unavailable (pool HTTP " +
                                         std::to_string(status) + " unknown worker" +
                                         unavailableLine(backup.url())),
              std::string::npos)
        << miner.standardError();
    expectNoBadShares(backup);
}

INSTANTIATE_TEST_SUITE_P(Modes, PoolFailover,
                         ::testing::Values(Mode{"localSign", false}, Mode{"presigned", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
