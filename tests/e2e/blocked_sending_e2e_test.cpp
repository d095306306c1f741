// The real qor-pool-miner in local-sign mode against the real qor-pool-simulator, every share
// request held: after 30 s of blocked sending the miner ends with status 75, for its service
// manager to restart it. The longest test: its file and executable are its own, so that the
// weight that starts it first (COST) goes with the file.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/simulator_process.h"

namespace {

using TestSupport::ChildProcess;
using TestSupport::SimulatorProcess;

TEST(LocalSignEndToEnd, BlockedShareSendingEndsTheProcessWithStatus75) {
    if (kSanitizedBuild) {
        GTEST_SKIP() << "needs 256 shares and 30 s of blocked sending; covered by the normal build";
    }
    TestSupport::TestCertificates certificates;
    // Every share request is held unanswered from the start.
    SimulatorProcess simulator(certificates, {"--difficulty", "1", "--range", "128", "--fault",
                                              R"({"fault":"hold","path":"/share","times":-1})"});
    ChildProcess miner(minerArguments(simulator, certificates, {"--status-interval", "600"}));
    // Three jobs of 128 nonces leave well over 255 shares queued behind the three held batches;
    // then no more work, so that the rig idles through the 30 s instead of hashing.
    ASSERT_TRUE(simulator.waitForStat("local_sign_jobs", 3, kMinerStartMs))
        << miner.standardError();
    simulator.control(R"({"faults":[{"fault":"status","path":"/work","status":503,"times":-1}]})");
    const std::optional<int> status = miner.wait(kMinerStartMs + 60000);
    ASSERT_TRUE(status.has_value()) << miner.standardError();
    EXPECT_EQ(*status, 75);
    const std::string error = miner.standardError();
    EXPECT_NE(
        error.find("  invio share bloccato per 30 s; uscita protetta per riavvio automatico\n"),
        std::string::npos)
        << error;
    EXPECT_EQ(simulator.stats()["accepted"].getInteger(), 0);
}

}  // namespace
