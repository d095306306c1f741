#include "system/ipv4_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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
using TestSupport::processThreadCount;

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

// The failure says, in the user's words, that the name was not found: no internal names, no
// resolver codes.
TEST(Ipv4ResolverTest, FailuresSayTheNameWasNotFound) {
    Dispatcher dispatcher;
    Ipv4Resolver resolver(dispatcher);
    // "::1" is an IPv6-only name: the lookup is restricted to IPv4, so it fails.
    for (const std::string host : {"::1", "no-such-host.invalid"}) {
        try {
            resolver.resolve(host);
            FAIL() << host << " resolved";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            // Without a name server the lookup fails otherwise; it still names the host.
            const bool notFound =
                message == "name " + host + " not found (no IPv4 address known for it)";
            const bool failed = message.rfind("name lookup of " + host + " failed: ", 0) == 0 &&
                                message.size() > ("name lookup of " + host + " failed: ").size();
            EXPECT_TRUE(notFound || failed) << message;
            EXPECT_EQ(message.find("Ipv4Resolver"), std::string::npos) << message;
            EXPECT_EQ(message.find("getaddrinfo"), std::string::npos) << message;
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

}  // namespace
