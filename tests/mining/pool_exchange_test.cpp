#include "mining/pool_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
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

constexpr RetryBackoffSettings kQuickBackoff{20ms, 80ms, 10s};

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

// How the exchange of TwoPools pauses.
enum class Pauses {
    // On a manual clock, which a pause moves to its end at once: silences and pauses are stated
    // times.
    stated,
    // A plain sleep on the real clock, for the stop rules, whose deadline cuts real requests.
    slept,
};

// How long after the stop the exchange's requests may go on.
constexpr auto kStopGrace = 400ms;

// Two scripted pools behind one roster, and an exchange timed as `pauses` says.
struct TwoPools {
    TwoPools(ScriptedPool::Handler first, ScriptedPool::Handler second,
             PoolExchangeRules rules = {kQuickBackoff, StopRule::endAtStop, false},
             std::chrono::nanoseconds outageLimit = 300ms, Pauses pauses = Pauses::stated)
        : timing(pauses == Pauses::stated ? static_cast<const Common::Clock&>(clock)
                                          : Common::Clock::real()),
          a(std::move(first)),
          b(std::move(second)),
          roster({RosterPool{"http://a", factoryFor(a)}, RosterPool{"http://b", factoryFor(b)}},
                 PoolRosterSettings{.outageLimit = outageLimit, .log = &log}, timing),
          lines(FailureLines::everyFifth("; reconnecting", &log)),
          exchange(roster, rules, lines, Tavrin::RequestStop{runStop.token(), kStopGrace},
                   [this, pauses](Common::SteadyTime until) {
                       if (pauses == Pauses::slept) {
                           std::this_thread::sleep_until(until);
                       } else if (until > clock.now()) {
                           clock.advance(until - clock.now());
                       }
                       return !stop.load();
                   }) {}

    PoolExchange::Result send(std::size_t pool, std::function<bool()> keepTrying,
                              const std::string& path = "/work",
                              std::function<void(Common::JsonValue&)> takeReply = {},
                              std::function<bool()> cut = {}) {
        PoolExchange::Request request;
        request.pool = pool;
        request.path = path;
        request.takeReply = std::move(takeReply);
        request.cut = std::move(cut);
        request.body = Common::JsonValue::fromString("{\"n\":1}");
        request.keepTrying = std::move(keepTrying);
        request.stopping = [this] { return stop.load(); };
        return exchange.send(request);
    }

    Common::ManualClock clock;
    const Common::Clock& timing;
    ScriptedPool a;
    ScriptedPool b;
    std::ostringstream log;
    PoolRoster roster;
    FailureLines lines;
    // The run's stop cuts real requests: it is on the real clock.
    Common::StopSource runStop;
    std::atomic<bool> stop{false};
    PoolExchange exchange;
};

TEST(PoolExchange, AnOutageIsRetriedWithTheSameBodyUntilTheSilentPoolIsLeft) {
    TwoPools pools([](const ScriptedRequest&) { return dropped(); },
                   [](const ScriptedRequest&) { return ok(); });
    const Common::SteadyTime start = pools.clock.now();
    const PoolExchange::Result result = pools.send(0, [&] { return pools.roster.current() == 0; });
    const auto took = pools.clock.now() - start;

    EXPECT_EQ(result.outcome, PoolExchange::Outcome::gaveUp);
    EXPECT_EQ(pools.roster.current(), 1u);
    // Left at the end of the allowed silence, not after the next back-off pause.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(took, 300ms);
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

// A caller whose request must differ per attempt makes its body for each one: the pool sees
// each attempt's own body, in order, and the fixed body is not sent.
TEST(PoolExchange, ABodyMakerGivesEveryAttemptItsOwnBody) {
    std::atomic<int> seen{0};
    TwoPools pools(
        [&seen](const ScriptedRequest&) { return seen.fetch_add(1) < 2 ? dropped() : ok(); },
        [](const ScriptedRequest&) { return ok(); }, {kQuickBackoff, StopRule::endAtStop, false},
        10s);
    int made = 0;
    PoolExchange::Request request;
    request.pool = 0;
    request.path = "/work";
    request.body = Common::JsonValue::fromString("{\"fixed\":true}");
    request.makeBody = [&made] {
        return Common::JsonValue::fromString("{\"attempt\":" + std::to_string(++made) + "}");
    };
    request.keepTrying = [] { return true; };
    request.stopping = [] { return false; };

    EXPECT_EQ(pools.exchange.send(request).outcome, PoolExchange::Outcome::answered);
    const std::vector<ScriptedRequest> sent = pools.a.requests("/work");
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].body.toString(), "{\"attempt\":" + std::to_string(i + 1) + "}");
    }
    EXPECT_EQ(made, 3);
}

TEST(PoolExchange, ARefusalIsNoOutage) {
    // A pool that answers, even "no", is up: failing over would only hide a setting to fix. A
    // refusal reported to the caller is its matter, on either path.
    for (const std::string path : {"/work", "/share"}) {
        SCOPED_TRACE(path);
        TwoPools pools([](const ScriptedRequest&) { return refused(); },
                       [](const ScriptedRequest&) { return ok(); },
                       {kQuickBackoff, StopRule::endAtStop, false});
        // Refused for three times the allowed silence.
        const Common::SteadyTime end = pools.clock.now() + 900ms;
        const PoolExchange::Result result = pools.send(
            0, [&] { return pools.clock.now() < end; }, path);
        EXPECT_EQ(result.outcome, PoolExchange::Outcome::refused);
        EXPECT_EQ(result.lastError, "pool HTTP 403 unknown worker");
        EXPECT_EQ(pools.roster.current(), 0u);
        EXPECT_TRUE(pools.b.requests().empty());
        EXPECT_EQ(pools.log.str().find("unavailable"), std::string::npos) << pools.log.str();
        EXPECT_EQ(pools.a.requests(path).size(), 1u);
    }
}

TEST(PoolExchange, WorkThatIsRefusedOrUnusableCountsTowardLeavingLikeSilence) {
    // Retried, a refused or unusable "/work" leaves the rig without work: the pool is left at
    // the end of the allowed silence, and the line says why.
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool unusable;  // the reply comes but fails the caller's checks
        std::string error;
    };
    const Case cases[] = {
        {"403", refused(), false, "pool HTTP 403 unknown worker"},
        {"404", ScriptedReply{404, "application/json", "{\"error\":\"no such path\"}"}, false,
         "pool HTTP 404 no such path"},
        {"200 unusable", ok(), true, "no job in the reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoPools pools([&](const ScriptedRequest&) { return c.reply; },
                       [](const ScriptedRequest&) { return ok(); },
                       {kQuickBackoff, StopRule::endAtStop, true});
        const Common::SteadyTime start = pools.clock.now();
        const PoolExchange::Result result = pools.send(
            0, [&] { return pools.roster.current() == 0 && pools.clock.now() - start < 3s; },
            "/work",
            [&](Common::JsonValue&) {
                if (c.unusable) {
                    throw std::runtime_error("no job in the reply");
                }
            });
        EXPECT_EQ(result.outcome, PoolExchange::Outcome::gaveUp);
        EXPECT_EQ(pools.roster.current(), 1u);
        EXPECT_EQ(pools.clock.now() - start, 300ms);
        EXPECT_GE(pools.a.requests("/work").size(), 3u);
        const std::string log = pools.log.str();
        EXPECT_NE(log.find("  pool http://a unavailable (" + c.error +
                           "); mining on backup pool http://b\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("  " + c.error + "; reconnecting"), std::string::npos) << log;
    }
}

TEST(PoolExchange, AWorkReplyStillArrivingWhenThePoolsSilenceRunsOutIsCut) {
    // The head comes at once, then the body trickles for a minute, above any silence bound.
    TwoPools pools(
        [](const ScriptedRequest&) {
            ScriptedReply reply{200, "application/json",
                                "{\"pad\":\"" + std::string(600, 'p') + "\"}"};
            reply.trickle = 100ms;
            return reply;
        },
        [](const ScriptedRequest&) { return ok(); }, {kQuickBackoff, StopRule::endAtStop, true}, 1s,
        Pauses::slept);
    const Common::SteadyTime start = Common::steadyNow();
    const PoolExchange::Result result = pools.send(0, [&] { return pools.roster.current() == 0; });
    const auto took = Common::steadyNow() - start;
    EXPECT_EQ(result.outcome, PoolExchange::Outcome::gaveUp);
    EXPECT_EQ(pools.roster.current(), 1u);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    EXPECT_NE(pools.log.str().find("  pool http://a unavailable (no work received for 1 s); "
                                   "mining on backup pool http://b\n"),
              std::string::npos)
        << pools.log.str();
}

TEST(PoolExchange, ACutEndsARequestInProgressWithoutCountingAFailure) {
    // The pool holds every request; the caller stops needing the answer half a second in.
    TwoPools pools(
        [](const ScriptedRequest&) {
            ScriptedReply reply;
            reply.hold = true;
            return reply;
        },
        [](const ScriptedRequest&) { return ok(); }, {kQuickBackoff, StopRule::endAtStop, true}, 1h,
        Pauses::slept);
    const Common::SteadyTime start = Common::steadyNow();
    const PoolExchange::Result result = pools.send(
        0, [] { return true; }, "/share", {}, [&] { return Common::steadyNow() - start >= 500ms; });
    const auto took = Common::steadyNow() - start;
    EXPECT_EQ(result.outcome, PoolExchange::Outcome::gaveUp);
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(pools.lines.consecutiveFailures(), 0u);
    EXPECT_EQ(pools.roster.lastError(0), "");
    EXPECT_TRUE(TestSupport::waitUntil([&] { return pools.a.heldClosedByClient() == 1; }, 5000));
}

TEST(PoolExchange, ASuccessKeepsThePoolAndEndsTheRunOfFailures) {
    std::atomic<int> calls{0};
    std::atomic<Common::ManualClock*> clock{nullptr};
    TwoPools pools(
        [&](const ScriptedRequest&) {
            // Failures spread over more than the allowed silence, with answers between them.
            const int call = ++calls;
            if (call % 3 == 0) {
                return ok();
            }
            clock.load()->advance(100ms);
            return dropped();
        },
        [](const ScriptedRequest&) { return ok(); });
    clock.store(&pools.clock);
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
        // Share requests go on at the base pace until the stop's grace has passed.
        {"share requests drain", StopRule::drainUntilDeadline, PoolExchange::Outcome::cutAtStop, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoPools pools([](const ScriptedRequest&) { return dropped(); },
                       [](const ScriptedRequest&) { return ok(); },
                       {RetryBackoffSettings{50ms, 50ms, 10s}, c.rule, false}, 3600s,
                       Pauses::slept);
        std::size_t sentAtStop = 0;
        std::thread stopper([&] {
            ASSERT_TRUE(pools.a.waitForRequests("/work", 2, 5000));
            sentAtStop = pools.a.requests("/work").size();
            pools.runStop.requestStop();
            pools.stop.store(true);
        });
        const Common::SteadyTime start = Common::steadyNow();
        const PoolExchange::Result result = pools.send(0, [] { return true; });
        stopper.join();
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_LT(Common::steadyNow() - start, 3s);
        EXPECT_GE(pools.a.requests("/work").size(), sentAtStop + c.minAttemptsAfterStop);
    }
}

}  // namespace
