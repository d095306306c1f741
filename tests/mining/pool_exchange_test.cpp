#include "mining/pool_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mining/steady_time.h"
#include "tests/support/count_occurrences.h"
#include "tests/support/scripted_pool.h"
#include "tests/support/wait_until.h"

using namespace Mining;
using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

Tavrin::ConnectionFactory factoryFor(const ScriptedPool& pool) {
    return Tavrin::makeConnectionFactory(Tavrin::PoolEndpoint{false, "127.0.0.1", pool.port(), ""});
}

constexpr RetryBackoffSettings kQuickBackoff{20'000'000, 80'000'000, 10'000'000'000};

ScriptedReply ok() {
    return ScriptedReply{200, "application/json", "{\"ok\":true}"};
}

ScriptedReply dropped() {
    ScriptedReply reply;
    reply.dropConnection = true;
    return reply;
}

ScriptedReply refused() {
    return ScriptedReply{403, "application/json", "{\"error\":\"unknown worker\"}"};
}

// Two scripted pools behind one roster, and an exchange that pauses on a plain sleep.
struct TwoPools {
    TwoPools(ScriptedPool::Handler first, ScriptedPool::Handler second,
             PoolExchangeRules rules = {kQuickBackoff, StopRule::endAtStop, false},
             std::chrono::nanoseconds outageLimit = 300ms)
        : a(std::move(first)),
          b(std::move(second)),
          roster({RosterPool{"http://a", factoryFor(a)}, RosterPool{"http://b", factoryFor(b)}},
                 PoolRosterSettings{.outageLimit = outageLimit, .log = &log}),
          lines(FailureLines::everyFifth("; reconnecting", &log)),
          exchange(roster, rules, lines, deadline, [this](Common::SteadyTime until) {
              std::this_thread::sleep_until(until);
              return !stop.load();
          }) {}

    PoolExchange::Result send(std::size_t pool, std::function<bool()> keepTrying) {
        PoolExchange::Request request;
        request.pool = pool;
        request.path = "/work";
        request.body = Common::JsonValue::fromString("{\"n\":1}");
        request.keepTrying = std::move(keepTrying);
        request.stopping = [this] { return stop.load(); };
        return exchange.send(request);
    }

    ScriptedPool a;
    ScriptedPool b;
    std::ostringstream log;
    PoolRoster roster;
    FailureLines lines;
    Tavrin::RequestDeadline deadline{0};
    std::atomic<bool> stop{false};
    PoolExchange exchange;
};

TEST(PoolExchange, AnOutageIsRetriedWithTheSameBodyUntilTheSilentPoolIsLeft) {
    TwoPools pools([](const ScriptedRequest&) { return dropped(); },
                   [](const ScriptedRequest&) { return ok(); });
    const std::int64_t start = steadyNanoseconds();
    const PoolExchange::Result result = pools.send(0, [&] { return pools.roster.current() == 0; });
    const std::int64_t took = steadyNanoseconds() - start;

    EXPECT_EQ(result.outcome, PoolExchange::Outcome::gaveUp);
    EXPECT_EQ(pools.roster.current(), 1u);
    // Left at the end of the allowed silence, not after the next back-off pause.
    EXPECT_GE(took, 300'000'000);
    EXPECT_LT(took, 2'000'000'000);
    const std::vector<ScriptedRequest> sent = pools.a.requests("/work");
    ASSERT_GE(sent.size(), 3u);
    for (const ScriptedRequest& request : sent) {
        EXPECT_EQ(request.body.toString(), "{\"n\":1}");
    }
    EXPECT_TRUE(pools.b.requests().empty());
    const std::string log = pools.log.str();
    EXPECT_NE(log.find("  pool http://a unavailable (Failed to read HTTP response line); mining "
                       "on backup pool http://b\n"),
              std::string::npos)
        << log;
    // The first failure of the run prints its line.
    EXPECT_GE(TestSupport::countOccurrences(log, "; reconnecting\n"), 1u) << log;
}

TEST(PoolExchange, ARefusalIsNoOutage) {
    // A pool that answers, even "no", is up: failing over would only hide a setting to fix.
    for (bool retryRefusals : {false, true}) {
        SCOPED_TRACE(retryRefusals ? "retried" : "reported");
        TwoPools pools([](const ScriptedRequest&) { return refused(); },
                       [](const ScriptedRequest&) { return ok(); },
                       {kQuickBackoff, StopRule::endAtStop, retryRefusals});
        const std::int64_t end = steadyNanoseconds() + 900'000'000;
        const PoolExchange::Result result =
            pools.send(0, [&] { return steadyNanoseconds() < end; });
        EXPECT_EQ(result.outcome,
                  retryRefusals ? PoolExchange::Outcome::gaveUp : PoolExchange::Outcome::refused);
        EXPECT_EQ(result.lastError, "pool HTTP 403 unknown worker");
        EXPECT_EQ(pools.roster.current(), 0u);
        EXPECT_TRUE(pools.b.requests().empty());
        EXPECT_EQ(pools.log.str().find("unavailable"), std::string::npos) << pools.log.str();
        if (!retryRefusals) {
            EXPECT_EQ(pools.a.requests("/work").size(), 1u);
        }
    }
}

TEST(PoolExchange, ASuccessKeepsThePoolAndEndsTheRunOfFailures) {
    std::atomic<int> calls{0};
    TwoPools pools(
        [&](const ScriptedRequest&) {
            // Failures spread over more than the allowed silence, with answers between them.
            const int call = ++calls;
            if (call % 3 == 0) {
                return ok();
            }
            std::this_thread::sleep_for(100ms);
            return dropped();
        },
        [](const ScriptedRequest&) { return ok(); });
    for (int round = 0; round < 4; ++round) {
        const PoolExchange::Result result = pools.send(0, [] { return true; });
        EXPECT_EQ(result.outcome, PoolExchange::Outcome::answered);
    }
    EXPECT_GE(calls.load(), 12);
    EXPECT_EQ(pools.roster.current(), 0u);
    EXPECT_EQ(pools.lines.consecutiveFailures(), 0u);
    // Each run of two failures printed its first line only.
    EXPECT_EQ(TestSupport::countOccurrences(pools.log.str(), "; reconnecting\n"), 4u)
        << pools.log.str();
}

TEST(PoolExchange, StopEndsOrDrainsAsTheRuleSays) {
    struct Case {
        const char* name;
        StopRule rule;
        PoolExchange::Outcome outcome;
        int minAttemptsAfterStop;
    };
    const Case cases[] = {
        {"work requests end at the stop", StopRule::endAtStop, PoolExchange::Outcome::stopped, 0},
        // Share requests go on at the base pace until the stop deadline.
        {"share requests drain", StopRule::drainUntilDeadline, PoolExchange::Outcome::cutAtStop, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoPools pools(
            [](const ScriptedRequest&) { return dropped(); },
            [](const ScriptedRequest&) { return ok(); },
            {RetryBackoffSettings{50'000'000, 50'000'000, 10'000'000'000}, c.rule, false}, 3600s);
        std::size_t sentAtStop = 0;
        std::thread stopper([&] {
            ASSERT_TRUE(pools.a.waitForRequests("/work", 2, 5000));
            sentAtStop = pools.a.requests("/work").size();
            pools.deadline.store(steadyNanoseconds() + 400'000'000);
            pools.stop.store(true);
        });
        const std::int64_t start = steadyNanoseconds();
        const PoolExchange::Result result = pools.send(0, [] { return true; });
        stopper.join();
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_LT(steadyNanoseconds() - start, 3'000'000'000);
        EXPECT_GE(pools.a.requests("/work").size(), sentAtStop + c.minAttemptsAfterStop);
    }
}

}  // namespace
