#include "system/ipv4_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "system/interrupted_exception.h"
#include "system/name_lookups.h"
#include "system/spawn_group.h"
#include "system/timer.h"
#include "tests/support/silent_name_server.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using System::Dispatcher;
using System::DispatcherContext;
using System::InterruptedException;
using System::Ipv4Address;
using System::Ipv4Resolver;
using System::NameLookups;
using System::SpawnGroup;
using System::Timer;
using TestSupport::finding;
using TestSupport::findingNumber;
using TestSupport::kUnansweredHost;
using TestSupport::processThreadCount;
using TestSupport::SilentNameServer;

TEST(Ipv4ResolverTest, ResolvesNamesAndLiteralsToHostOrderAddresses) {
    Dispatcher dispatcher;
    Ipv4Resolver resolver(dispatcher);
    EXPECT_EQ(resolver.resolve("127.0.0.1"), Ipv4Address(0x7f000001));
    EXPECT_EQ(resolver.resolve("10.20.30.40").getValue(), 0x0a141e28u);
    EXPECT_EQ(resolver.resolve("localhost"), Ipv4Address(0x7f000001));
    EXPECT_EQ(Ipv4Address(0x0a141e28).toDottedDecimal(), "10.20.30.40");
}

TEST(Ipv4ResolverTest, ALiteralIsReadWithoutWaiting) {
    Dispatcher dispatcher;
    bool othersRan = false;
    SpawnGroup others(dispatcher);
    others.spawn([&othersRan] { othersRan = true; });
    // Any wait would have let the spawned context run first.
    EXPECT_EQ(Ipv4Resolver(dispatcher).resolve("10.20.30.40").getValue(), 0x0a141e28u);
    EXPECT_FALSE(othersRan);
    others.wait();
    EXPECT_TRUE(othersRan);
}

TEST(Ipv4ResolverTest, FailuresNameTheResolverCode) {
    Dispatcher dispatcher;
    Ipv4Resolver resolver(dispatcher);
    // "::1" is an IPv6-only name: the lookup is restricted to IPv4, so it fails.
    for (const std::string host : {"::1", "no-such-host.invalid"}) {
        try {
            resolver.resolve(host);
            FAIL() << host << " resolved";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("Ipv4Resolver::resolve, getaddrinfo failed, result=", 0), 0u)
                << message;
            EXPECT_NE(message.find(", ", 48), std::string::npos) << message;
        }
    }
}

TEST(Ipv4ResolverTest, AnInterruptedContextDoesNotResolve) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        Dispatcher dispatcher;
        dispatcher.interrupt(dispatcher.currentContext());
        EXPECT_THROW(Ipv4Resolver(dispatcher).resolve(host), InterruptedException) << host;
    }
}

// An interrupt that comes while the lookup's thread hands its result over: whichever is first,
// the wait ends once, with the address or with InterruptedException, and nothing is left behind
// (the sanitizer builds check the hand-over itself).
TEST(Ipv4ResolverTest, InterruptsRaceTheResult) {
    // ThreadSanitizer starts a helper thread of its own with the first thread of the process.
    std::thread([] {}).join();
    const std::size_t threadsBefore = processThreadCount();
    for (int round = 0; round < 60; ++round) {
        Dispatcher dispatcher;
        DispatcherContext* requester = dispatcher.currentContext();
        SpawnGroup interrupter(dispatcher);
        interrupter.spawn([&dispatcher, requester, round] {
            if (round % 3 != 0) {
                Timer(dispatcher).sleep(std::chrono::milliseconds(round % 3));
            }
            dispatcher.interrupt(requester);
        });
        try {
            EXPECT_EQ(Ipv4Resolver(dispatcher).resolve("localhost"), Ipv4Address(0x7f000001));
        } catch (const InterruptedException&) {
        }
        interrupter.wait();
        dispatcher.takeInterrupted();
    }
    // Every lookup ends on its own, abandoned or not.
    EXPECT_TRUE(
        TestSupport::waitUntil([&] { return processThreadCount() <= threadsBefore; }, 20000));
}

TEST(Ipv4ResolverTest, SharedLookupsServeResolversOnSeveralThreads) {
    auto lookups = std::make_shared<NameLookups>();
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> results(4);
    for (std::vector<std::string>& found : results) {
        threads.emplace_back([&lookups, &found] {
            Dispatcher dispatcher;
            for (int i = 0; i < 25; ++i) {
                found.push_back(
                    Ipv4Resolver(dispatcher, lookups).resolve("localhost").toDottedDecimal());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::vector<std::string>& found : results) {
        EXPECT_EQ(found, std::vector<std::string>(25, "127.0.0.1"));
    }
}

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
            report << "lookup_ended="
                   << TestSupport::waitUntil([&] { return processThreadCount() == threadsBefore; },
                                             30000)
                   << "\n";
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
            report << "lookup_ended="
                   << TestSupport::waitUntil([&] { return processThreadCount() == threadsBefore; },
                                             30000)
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
