// The real qor-pool-miner against a pool whose host name never resolves: its only name server
// reads every query and answers none, and the resolver would wait 30 s. SIGTERM must still end
// the run promptly and cleanly, in both modes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/silent_name_server.h"
#include "tests/support/temporary_directory.h"

namespace {

using TestSupport::ChildProcess;
using TestSupport::finding;
using TestSupport::findingNumber;
using TestSupport::SilentNameServer;

constexpr int kResolverTimeoutSeconds = 30;
constexpr int kStartMs = 60000;  // self-tests and start-up before the first lookup

struct Mode {
    const char* name;
    std::vector<std::string> arguments;
};

// Starts the miner, sends SIGTERM about 1 s after its first query reached the name server, and
// reports the exit status and the milliseconds from the signal to the exit.
std::string stopDuringLookup(SilentNameServer& server, const Mode& mode) {
    TestSupport::TemporaryDirectory directory("qor-lookup-stop");
    std::vector<std::string> arguments{
        QOR_MINER_BINARY,
        "--pool",
        std::string("http://") + TestSupport::kUnansweredHost + ":8080",
        "--address",
        std::string(50, 'Q') + std::string(50, '7'),
        "--worker",
        "e2e-rig",
        "--secret-file",
        directory.file("miner-secret.key"),
        "-t",
        "1"};
    arguments.insert(arguments.end(), mode.arguments.begin(), mode.arguments.end());
    ChildProcess miner(arguments);
    std::ostringstream report;
    const bool asked = server.waitForQueries(1, kStartMs);
    report << "asked=" << asked << "\n";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto signalledAt = std::chrono::steady_clock::now();
    miner.signal(SIGTERM);
    // Long enough to see the old behaviour end too (the resolver's 30 s).
    const std::optional<int> status = miner.wait(90000);
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - signalledAt)
                            .count();
    report << "status=" << (status ? std::to_string(*status) : "running") << "\nstop_ms=" << stopMs
           << "\n";
    // Anything the miner said, for the failure message; one line each.
    std::string error = miner.standardError();
    for (char& c : error) {
        c = c == '\n' ? '|' : c;
    }
    report << "stderr=" << error << "\n";
    return report.str();
}

TEST(NameLookupStopEndToEnd, SigtermEndsARunWaitingForAnUnansweredName) {
    const Mode modes[] = {
        {"local-sign", {}},
        {"presigned", {"--presigned"}},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        const auto run = TestSupport::runBehindSilentNameServer(
            kResolverTimeoutSeconds,
            [&mode](SilentNameServer& server) { return stopDuringLookup(server, mode); }, 180000);
        if (!run.unavailable.empty()) {
            GTEST_SKIP() << run.unavailable;
        }
        ASSERT_EQ(run.status, 0) << run.output << run.error;
        const std::string& report = run.output;
        RecordProperty(std::string(mode.name) + " report", report);
        ASSERT_EQ(finding(report, "asked"), "1") << "the miner never asked the name server\n"
                                                 << report;
        EXPECT_EQ(finding(report, "status"), "0") << report;
        // The presigned run gives requests in progress 2 s at its stop; the rest is margin.
        EXPECT_LT(findingNumber(report, "stop_ms"), 3000) << report;
    }
}

}  // namespace
