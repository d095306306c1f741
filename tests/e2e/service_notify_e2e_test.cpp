// The real qor-pool-miner under a stand-in service manager: the test binds the notify socket
// and names it in NOTIFY_SOCKET with a watchdog interval, as systemd does for a Type=notify
// unit, and reads what the miner sends while it mines against the real simulator, while the
// pool is gone, and at its stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/notify_socket.h"
#include "tests/support/simulator_process.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::NotifySocket;
using TestSupport::SimulatorProcess;

// A 2 s watchdog: the miner checks and pings every 0.5 s while it is sound.
constexpr const char* kWatchdogUsec = "WATCHDOG_USEC=2000000";

// Pings seen within `span`; other messages are dropped.
int pingsWithin(NotifySocket& socket, std::chrono::milliseconds span) {
    int pings = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (socket.receiveMatching("WATCHDOG=1", 100ms)) {
            ++pings;
        }
    }
    return pings;
}

TEST(ServiceNotifyEndToEnd, ReadyStatusPingsThroughAnOutageAndStopping) {
    TestSupport::TestCertificates certificates;
    NotifySocket socket;
    auto simulator = std::make_unique<SimulatorProcess>(
        certificates, std::vector<std::string>{"--difficulty", "4"});
    const std::string pool = "127.0.0.1:" + std::to_string(simulator->port());
    ChildProcess miner(minerArguments(*simulator, certificates, {"--status-interval", "1"}),
                       {"NOTIFY_SOCKET=" + socket.path(), kWatchdogUsec});

    // READY comes with the ready line, not before it.
    ASSERT_EQ(socket.receive(std::chrono::milliseconds(kMinerStartMs)),
              std::optional<std::string>("READY=1"))
        << miner.standardOutput() << miner.standardError();
    // Printed before READY is sent; the output pipe may be read a moment later.
    EXPECT_TRUE(miner.waitForOutput(" thread pronti", 5000)) << miner.standardOutput();

    const std::optional<std::string> status = socket.receiveMatching("STATUS=", 30s);
    ASSERT_TRUE(status.has_value()) << miner.standardOutput();
    EXPECT_NE(status->find(" H/s, height "), std::string::npos) << *status;
    EXPECT_NE(status->find(" accepted, "), std::string::npos) << *status;
    EXPECT_NE(status->find(" rejected, pool " + pool), std::string::npos) << *status;
    // The payout address never appears.
    EXPECT_EQ(status->find("QQQQ"), std::string::npos) << *status;

    // Sound and mining: a ping every half second or so (a loaded machine may lose a few).
    EXPECT_GE(pingsWithin(socket, 6s), 4);

    // The pool goes away: the workers run out of work and wait, which is no wedge.
    simulator.reset();
    EXPECT_GE(pingsWithin(socket, 8s), 4) << miner.standardError();

    miner.signal(SIGTERM);
    EXPECT_TRUE(socket.receiveMatching("STOPPING=1", 30s).has_value());
    EXPECT_EQ(miner.wait(60000), std::optional<int>(0)) << miner.standardError();
}

}  // namespace
