// A pool whose host name never resolves: a name server that reads every query and answers none.
// The stop deadline and the request's own time limit both cut the lookup, and the connections
// of one factory share the lookup that is left running.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/steady_clock.h"
#include "pool/pool_connection.h"
#include "tests/support/silent_name_server.h"

using namespace Tavrin;

using Common::JsonValue;
using TestSupport::finding;
using TestSupport::findingNumber;
using TestSupport::kUnansweredHost;
using TestSupport::processThreadCount;
using TestSupport::SilentNameServer;

namespace {

constexpr uint16_t kPort = 8080;  // never reached: the name does not resolve
constexpr int kChildTimeoutMs = 120000;

// One "/work" request; reports how it ended ("transport: ...", "runtime: ..." or "ok") and the
// milliseconds it took.
std::string attempt(PoolConnection& connection, const RequestStop& stop) {
    const Common::SteadyTime start = Common::steadyNow();
    std::string outcome = "ok";
    try {
        connection.request("/work", JsonValue(JsonValue::OBJECT), stop);
    } catch (const PoolTransportError& error) {
        outcome = std::string("transport: ") + error.what();
    } catch (const std::exception& error) {
        outcome = std::string("runtime: ") + error.what();
    }
    std::ostringstream report;
    report << "outcome=" << outcome << "\ntook_ms="
           << std::chrono::duration_cast<std::chrono::milliseconds>(Common::steadyNow() - start)
                  .count()
           << "\n";
    return report.str();
}

TEST(PoolConnectionNameLookup, TheStopDeadlineCutsALookupThatNeverAnswers) {
    // The resolver's own time-out is 3 s, so that the lookup left behind ends within the test.
    const auto run = TestSupport::runBehindSilentNameServer(
        3,
        [](SilentNameServer& server) {
            std::ostringstream report;
            const std::size_t threadsBefore = processThreadCount();
            {
                // The request's own bound (15 s) is far away: only the deadline can end it early.
                PoolConnection connection(false, kUnansweredHost, kPort, "");
                Common::StopSource runStop;
                std::thread stopper([&runStop] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    runStop.requestStop();
                });
                report << attempt(connection, RequestStop{runStop.token()});
                stopper.join();
                report << "connected=" << connection.isConnected() << "\n";
            }  // the connection and its dispatcher go while the lookup still runs
            report << "queries=" << server.queries() << "\n";
            report << TestSupport::lookupEndedFinding(threadsBefore);
            return report.str();
        },
        kChildTimeoutMs);
    if (!run.unavailable.empty()) {
        GTEST_SKIP() << run.unavailable;
    }
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    const std::string& report = run.output;
    RecordProperty("report", report);
    EXPECT_GE(findingNumber(report, "queries"), 1) << "the name server was never asked\n" << report;
    EXPECT_EQ(finding(report, "outcome"), std::string("transport: ") + kRequestCancelledMessage)
        << report;
    EXPECT_GE(findingNumber(report, "took_ms"), 150) << report;
    EXPECT_LT(findingNumber(report, "took_ms"), 2000) << "the deadline did not cut the lookup\n"
                                                      << report;
    EXPECT_EQ(finding(report, "connected"), "0") << report;
    EXPECT_EQ(finding(report, "lookup_ended"), "1") << report;
}

TEST(PoolConnectionNameLookup, TheRequestTimeLimitBoundsTheLookupAndRetriesShareIt) {
    // The resolver would wait 30 s; the request's limit is 400 ms.
    const auto run = TestSupport::runBehindSilentNameServer(
        30,
        [](SilentNameServer& server) {
            std::ostringstream report;
            const std::size_t threadsBefore = processThreadCount();
            PoolConnectionLimits limits;
            limits.silenceTimeout = std::chrono::milliseconds(400);
            const ConnectionFactory factory =
                makeConnectionFactory(PoolEndpoint{false, kUnansweredHost, kPort, ""}, limits);
            // Retries as the pool's users make them: a fresh connection after each failure.
            for (int retry = 0; retry < 3; ++retry) {
                const std::string outcome = attempt(*factory(), RequestStop{});
                report << "outcome" << retry << "=" << finding(outcome, "outcome") << "\n"
                       << "took_ms" << retry << "=" << finding(outcome, "took_ms") << "\n"
                       << "lookup_threads" << retry << "=" << processThreadCount() - threadsBefore
                       << "\n";
            }
            report << "queries=" << server.queries() << "\n";
            return report.str();
        },
        kChildTimeoutMs);
    if (!run.unavailable.empty()) {
        GTEST_SKIP() << run.unavailable;
    }
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    const std::string& report = run.output;
    RecordProperty("report", report);
    EXPECT_GE(findingNumber(report, "queries"), 1) << "the name server was never asked\n" << report;
    for (int retry = 0; retry < 3; ++retry) {
        const std::string n = std::to_string(retry);
        EXPECT_EQ(finding(report, "outcome" + n),
                  std::string("transport: name lookup of ") + kUnansweredHost + " timed out")
            << report;
        EXPECT_GE(findingNumber(report, "took_ms" + n), 400) << report;
        EXPECT_LT(findingNumber(report, "took_ms" + n), 3000) << report;
        // The connections of one factory wait for the same stuck lookup.
        EXPECT_EQ(findingNumber(report, "lookup_threads" + n), 1) << report;
    }
}

}  // namespace
