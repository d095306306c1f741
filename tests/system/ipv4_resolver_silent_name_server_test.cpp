// The resolver behind a name server that never answers, in a child process with namespaces of
// its own (root only: skipped, saying why, without it).

#include "system/ipv4_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "system/interrupted_exception.h"
#include "system/name_lookups.h"
#include "system/spawn_group.h"
#include "system/timer.h"
#include "tests/support/silent_name_server.h"

namespace {

using namespace std::chrono_literals;
using System::Dispatcher;
using System::DispatcherContext;
using System::InterruptedException;
using System::Ipv4Resolver;
using System::NameLookups;
using System::SpawnGroup;
using System::Timer;
using TestSupport::finding;
using TestSupport::findingNumber;
using TestSupport::kUnansweredHost;
using TestSupport::processThreadCount;
using TestSupport::SilentNameServer;

// Behind a name server that never answers, with the resolver's time-out at 3 s: long enough to
// tell a cut lookup from one that timed out, short enough for an abandoned lookup to end within
// the test.
constexpr int kResolverTimeoutSeconds = 3;
constexpr int kChildTimeoutMs = 90000;

int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Resolves the unanswered name on `dispatcher` while a spawned context ticks every 20 ms and
// interrupts the resolving context after `ticks` ticks; reports the outcome, the time taken and
// the ticks that ran meanwhile.
std::string resolveUntilInterrupted(Dispatcher& dispatcher, Ipv4Resolver& resolver, int ticks) {
    DispatcherContext* requester = dispatcher.currentContext();
    int ticked = 0;
    SpawnGroup ticker(dispatcher);
    ticker.spawn([&dispatcher, &ticked, requester, ticks] {
        for (; ticked < ticks; ++ticked) {
            Timer(dispatcher).sleep(20ms);
        }
        dispatcher.interrupt(requester);
    });
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    try {
        outcome = "resolved " + resolver.resolve(kUnansweredHost).toDottedDecimal();
    } catch (const InterruptedException&) {
        outcome = "interrupted";
    } catch (const std::exception& error) {
        outcome = error.what();
    }
    const int64_t took = msSince(start);
    const int tickedWhileWaiting = ticked;
    ticker.interrupt();
    ticker.wait();
    dispatcher.takeInterrupted();
    std::ostringstream report;
    report << "outcome=" << outcome << "\ntook_ms=" << took << "\nticks=" << tickedWhileWaiting
           << "\n";
    return report.str();
}

TEST(Ipv4ResolverSilentNameServer, AnInterruptAbandonsTheLookupWhileOtherContextsRun) {
    const auto run = TestSupport::runBehindSilentNameServer(
        kResolverTimeoutSeconds,
        [](SilentNameServer& server) {
            std::ostringstream report;
            const std::size_t threadsBefore = processThreadCount();
            {
                Dispatcher dispatcher;
                Ipv4Resolver resolver(dispatcher);
                report << resolveUntilInterrupted(dispatcher, resolver, 15);
            }  // the dispatcher goes while the abandoned lookup still runs
            report << "queries=" << server.queries() << "\n";
            // The lookup's thread ends on its own once the resolver gives up, and what it leaves
            // behind does not disturb what the process does next.
            report << TestSupport::lookupEndedFinding(threadsBefore);
            Dispatcher again;
            report << "afterwards=" << Ipv4Resolver(again).resolve("localhost").toDottedDecimal()
                   << "\n";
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
    EXPECT_EQ(finding(report, "outcome"), "interrupted") << report;
    // 15 ticks of 20 ms: the interrupt ends the wait, not the resolver's own 3 s.
    EXPECT_GE(findingNumber(report, "took_ms"), 250) << report;
    EXPECT_LT(findingNumber(report, "took_ms"), 2500) << report;
    // The dispatcher ran its other contexts while the name was looked up.
    EXPECT_EQ(findingNumber(report, "ticks"), 15) << report;
    EXPECT_EQ(finding(report, "lookup_ended"), "1") << report;
    EXPECT_EQ(finding(report, "afterwards"), "127.0.0.1") << report;
}

TEST(Ipv4ResolverSilentNameServer, RetriesJoinTheLookupStillRunning) {
    const auto run = TestSupport::runBehindSilentNameServer(
        kResolverTimeoutSeconds,
        [](SilentNameServer&) {
            std::ostringstream report;
            const std::size_t threadsBefore = processThreadCount();
            auto lookups = std::make_shared<NameLookups>();
            // Each retry as after a failed request: a fresh dispatcher, here and on another
            // thread, giving up after 100 ms.
            for (int attempt = 0; attempt < 3; ++attempt) {
                Dispatcher dispatcher;
                Ipv4Resolver resolver(dispatcher, lookups);
                const std::string outcome = resolveUntilInterrupted(dispatcher, resolver, 5);
                report << "attempt" << attempt << "=" << finding(outcome, "outcome") << "\n"
                       << "lookup_threads" << attempt << "=" << processThreadCount() - threadsBefore
                       << "\n";
            }
            std::thread([&] {
                Dispatcher dispatcher;
                Ipv4Resolver resolver(dispatcher, lookups);
                report << "other_thread="
                       << finding(resolveUntilInterrupted(dispatcher, resolver, 5), "outcome")
                       << "\n";
            }).join();
            report << "lookup_threads_after_other=" << processThreadCount() - threadsBefore << "\n";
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
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string n = std::to_string(attempt);
        EXPECT_EQ(finding(report, "attempt" + n), "interrupted") << report;
        // One stuck lookup, however often it is given up and asked for again.
        EXPECT_EQ(findingNumber(report, "lookup_threads" + n), 1) << report;
    }
    EXPECT_EQ(finding(report, "other_thread"), "interrupted") << report;
    EXPECT_EQ(findingNumber(report, "lookup_threads_after_other"), 1) << report;
    EXPECT_EQ(finding(report, "lookup_ended"), "1") << report;
}

}  // namespace
