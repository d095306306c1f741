#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/string_tools.h"
#include "mining/local_sign/share_submitter.h"
#include "pow/veltrane_power.h"
#include "tests/monitoring/metrics_text.h"
#include "tests/support/manual_clock_guard.h"
#include "tests/support/one_pool.h"
#include "tests/support/scripted_pool.h"
#include "tests/support/wait_until.h"

using namespace Mining;
using namespace TestSupport;
using namespace Tavrin;
using namespace std::chrono_literals;

namespace {

// The local-sign client is tested against a pool that closes each connection after its reply.
constexpr auto kOneRequestPerConnection = ScriptedPool::Connections::closeAfterReply;

// A batch window far longer than any test.
constexpr std::chrono::nanoseconds kMinute = std::chrono::minutes(1);

Pow::Signature signatureOf(unsigned char fill) {
    Pow::Signature signature{};
    signature.fill(fill);
    return signature;
}

Crypto::Hash powOf(unsigned char fill) {
    Crypto::Hash pow{};
    pow.fill(fill);
    return pow;
}

ScriptedReply acceptAll(const ScriptedRequest& request) {
    return {200, "application/json",
            "{\"accepted\":" + std::to_string(request.body["shares"].size()) + "}"};
}

// The submitters of one run against a scripted pool; stops and joins them on destruction. Their
// windows, ages, pauses and line intervals are timed on `clock`.
class Submitters {
  public:
    Submitters(std::uint16_t port, unsigned count = 3, ShareSubmitterSettings settings = {},
               Monitoring::MinerMonitor* monitor = nullptr,
               const Common::Clock& clock = Common::Clock::real())
        : roster(onePool(makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", port, ""}))),
          state(settings, clock) {
        state.shareErrorLog.stream = &log;
        state.shareDropLog.stream = &log;
        state.monitor = monitor;
        state.stop = runStop.token();
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([this] { runShareSubmitter(roster, state); });
        }
    }
    ~Submitters() { stop(); }

    void queue(const std::string& job, std::int64_t nonce) {
        queueShare(state, 0, job, nonce, signatureOf(static_cast<unsigned char>(nonce)),
                   powOf(static_cast<unsigned char>(nonce + 1)));
    }
    // The run's stop, then the queue closed, as a run does.
    void stop() {
        runStop.requestStop();
        stopShareSubmitters(state);
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    std::uint64_t pending() { return state.queue.counts().pending; }
    // The error lines so far; read under the lock the submitters print them under.
    std::string errorLines() {
        Common::MutexLock lock(state.shareErrorLog.logMutex);
        return log.str();
    }
    // Stops the queue and takes what it still holds: the nonces, front batch first.
    std::vector<std::int64_t> takeQueuedNonces() {
        state.queue.stop();
        std::vector<std::int64_t> nonces;
        ShareBatch batch;
        while (state.queue.take(batch)) {
            for (const ShareRecord& share : batch.shares) {
                nonces.push_back(share.nonce);
            }
        }
        return nonces;
    }

    PoolRoster roster;
    Common::StopSource runStop;
    LocalSignShareState state;
    std::ostringstream log;
    std::vector<std::thread> threads;
};

std::vector<std::int64_t> noncesOf(const ScriptedRequest& request) {
    std::vector<std::int64_t> nonces;
    for (const Common::JsonValue& share : request.body["shares"].getArray()) {
        nonces.push_back(share["nonce"].getInteger());
    }
    return nonces;
}

TEST(LocalSignShareSubmitter, ShareRequestCarriesHexOfSignatureAndPow) {
    ScriptedPool pool(acceptAll, kOneRequestPerConnection);
    Submitters submitters(pool.port());
    submitters.queue("job-7", 4242);
    ASSERT_TRUE(pool.waitForRequests("/share", 1, 5000));
    submitters.stop();

    const auto sent = pool.requests("/share");
    ASSERT_EQ(sent.size(), 1u);
    const Common::JsonValue& body = sent[0].body;
    EXPECT_EQ(body["job"].getString(), "job-7");
    EXPECT_FALSE(body["finished"].getBool());
    ASSERT_EQ(body["shares"].size(), 1u);
    const Common::JsonValue& share = body["shares"][0];
    EXPECT_EQ(share["nonce"].getInteger(), 4242);
    const auto signature = signatureOf(static_cast<unsigned char>(4242));
    EXPECT_EQ(share["signature"].getString(), Common::toHex(signature.data(), signature.size()));
    const auto pow = powOf(static_cast<unsigned char>(4243));
    EXPECT_EQ(share["pow"].getString(), Common::toHex(pow.data(), pow.size()));
    EXPECT_EQ(submitters.state.sharesAccepted.load(), 1u);
    EXPECT_EQ(submitters.pending(), 0u);
    EXPECT_EQ(submitters.log.str(), "");
}

TEST(LocalSignShareSubmitter, SingleShareWaitsForTheBatchWindow) {
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    std::mutex stampsMutex;
    std::vector<Common::SteadyTime> stamps;
    ScriptedPool pool(
        [&](const ScriptedRequest& request) {
            std::lock_guard<std::mutex> lock(stampsMutex);
            stamps.push_back(clock.now());
            return acceptAll(request);
        },
        kOneRequestPerConnection);
    Submitters submitters(pool.port(), 3, {}, nullptr, clock);
    const Common::SteadyTime queuedAt = clock.now();
    submitters.queue("a", 1);
    std::this_thread::sleep_for(100ms);
    clock.advance(200ms - 1ns);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pool.requests("/share").size(), 0u) << "sent before the 200 ms window ended";
    clock.advance(1ns);
    ASSERT_TRUE(pool.waitForRequests("/share", 1, 5000));
    // The pool records a request before its handler stamps it.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(stampsMutex);
            return !stamps.empty();
        },
        5000));
    std::lock_guard<std::mutex> lock(stampsMutex);
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_GE(stamps[0] - queuedAt, 200ms);
    EXPECT_LT(stamps[0] - queuedAt, 2s);
}

TEST(LocalSignShareSubmitter, FullBatchGoesOutBeforeTheWindow) {
    ScriptedPool pool(acceptAll, kOneRequestPerConnection);
    Submitters submitters(pool.port());
    // A window far longer than the test: only a full batch can leave early.
    submitters.state.queue.setBatchWindow(kMinute);
    for (int nonce = 0; nonce < 17; ++nonce) {
        submitters.queue("a", nonce);
    }
    ASSERT_TRUE(pool.waitForRequests("/share", 1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto sent = pool.requests("/share");
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::int64_t> expected(16);
    for (int i = 0; i < 16; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(noncesOf(sent[0]), expected);
    EXPECT_EQ(submitters.pending(), 1u);

    // Stopping sends the open batch at once.
    submitters.stop();
    sent = pool.requests("/share");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(noncesOf(sent[1]), std::vector<std::int64_t>{16});
    EXPECT_EQ(submitters.state.sharesAccepted.load(), 17u);
}

TEST(LocalSignShareSubmitter, JobChangesOpenNewBatchesAndQueuedBatchesDoNotWait) {
    ScriptedPool pool(acceptAll, kOneRequestPerConnection);
    Submitters submitters(pool.port());
    submitters.state.queue.setBatchWindow(kMinute);
    submitters.queue("A", 1);
    submitters.queue("A", 2);
    submitters.queue("B", 3);
    submitters.queue("A", 4);
    // The first two batches have a batch behind them and leave at once; the last one waits.
    ASSERT_TRUE(pool.waitForRequests("/share", 2, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pool.requests("/share").size(), 2u);
    submitters.stop();

    std::multimap<std::string, std::vector<std::int64_t>> batches;
    for (const ScriptedRequest& request : pool.requests("/share")) {
        batches.emplace(request.body["job"].getString(), noncesOf(request));
    }
    const std::multimap<std::string, std::vector<std::int64_t>> expected{
        {"A", {1, 2}}, {"B", {3}}, {"A", {4}}};
    EXPECT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches.count("A"), 2u);
    EXPECT_EQ(batches.find("B")->second, std::vector<std::int64_t>{3});
    auto a = batches.equal_range("A");
    std::vector<std::vector<std::int64_t>> aBatches;
    for (auto it = a.first; it != a.second; ++it) {
        aBatches.push_back(it->second);
    }
    std::sort(aBatches.begin(), aBatches.end());
    EXPECT_EQ(aBatches, (std::vector<std::vector<std::int64_t>>{{1, 2}, {4}}));
}

TEST(LocalSignShareSubmitter, AcceptedCountFromTheReply) {
    struct Case {
        const char* reply;
        int shares;
        std::uint64_t accepted;
    };
    const Case cases[] = {
        {"{\"accepted\":2}", 3, 2},
        {"{\"accepted\":-3}", 2, 0},
        {"{\"accepted\":0,\"error\":\"stale\"}", 1, 0},
        // More than was sent cannot have been accepted.
        {"{\"accepted\":40}", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedPool pool(
            [&](const ScriptedRequest&) {
                return ScriptedReply{200, "application/json", c.reply};
            },
            kOneRequestPerConnection);
        Submitters submitters(pool.port());
        for (int nonce = 0; nonce < c.shares; ++nonce) {
            submitters.queue("j", nonce);
        }
        submitters.stop();
        EXPECT_EQ(pool.requests("/share").size(), 1u);
        EXPECT_EQ(submitters.state.sharesAccepted.load(), c.accepted);
        EXPECT_EQ(submitters.log.str(), "");
    }
}

TEST(LocalSignShareSubmitter, RejectedBatchesAreDroppedWithoutRetry) {
    struct Case {
        int status;
        const char* body;
        const char* logged;
    };
    const Case cases[] = {
        {200, "{\"status\":\"ok\"}", "lotto share rifiutato: pool reply has no \"accepted\"\n"},
        {200, "{\"accepted\":\"1\"}",
         "lotto share rifiutato: pool reply \"accepted\" is not an integer\n"},
        {400, "{\"error\":\"bad share\"}", "lotto share rifiutato: pool HTTP 400 bad share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        ScriptedPool pool(
            [&](const ScriptedRequest&) {
                return ScriptedReply{c.status, "application/json", c.body, false};
            },
            kOneRequestPerConnection);
        // A batch retried by mistake would be posted again 50 ms later, well within the wait.
        ShareSubmitterSettings settings;
        settings.backoff.base = 50ms;
        Submitters submitters(pool.port(), 3, settings);
        submitters.state.queue.setBatchWindow(0ns);  // the batch leaves at once
        submitters.queue("j", 5);
        ASSERT_TRUE(pool.waitForRequests("/share", 1, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        submitters.stop();
        EXPECT_EQ(pool.requests("/share").size(), 1u);
        EXPECT_EQ(submitters.state.sharesAccepted.load(), 0u);
        const std::string log = submitters.log.str();
        EXPECT_NE(log.find(std::string("  ") + c.logged), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    }
}

TEST(LocalSignShareSubmitter, TransportFailuresRetryTheSameBatch) {
    struct Case {
        int status;
        const char* body;
        bool dropConnection;
        const char* logged;
    };
    const Case cases[] = {
        {503, "{\"error\":\"busy\"}", false, "invio share in retry: pool HTTP 503 busy"},
        {200, "", true, "invio share in retry: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        std::atomic<int> calls{0};
        ScriptedPool pool(
            [&](const ScriptedRequest& request) {
                return ++calls <= 2
                           ? ScriptedReply{c.status, "application/json", c.body, c.dropConnection}
                           : acceptAll(request);
            },
            kOneRequestPerConnection);
        Submitters submitters(pool.port(), 1);
        for (int nonce = 0; nonce < 3; ++nonce) {
            submitters.queue("j", nonce);
        }
        ASSERT_TRUE(pool.waitForRequests("/share", 3, 5000));
        submitters.stop();
        const auto sent = pool.requests("/share");
        ASSERT_EQ(sent.size(), 3u);
        for (const ScriptedRequest& request : sent) {
            EXPECT_EQ(noncesOf(request), (std::vector<std::int64_t>{0, 1, 2}));
        }
        // Retries are 250 ms apart.
        EXPECT_GE(sent[1].receivedAt - sent[0].receivedAt, 250'000'000);
        EXPECT_GE(sent[2].receivedAt - sent[1].receivedAt, 250'000'000);
        EXPECT_EQ(submitters.state.sharesAccepted.load(), 3u);
        // Two failures within 10 s: one line.
        const std::string log = submitters.log.str();
        EXPECT_NE(log.find(std::string("  ") + c.logged), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    }
}

// A reply the submitter cannot read is no verdict on the shares: the pool is failing, and the
// batch goes again until the pool answers properly. The line says what was wrong.
TEST(LocalSignShareSubmitter, RepliesThatCannotBeReadAreRetriedUntilAProperOne) {
    struct Case {
        const char* name;
        ScriptedReply bad;
        std::string logged;
    };
    const std::string notJson = "invio share in retry: pool HTTP 200 reply to /share is not JSON: ";
    const Case cases[] = {
        {"HTML page",
         {200, "text/html", "<html><body>502 Bad Gateway</body></html>"},
         notJson + "Unable to parse"},
        {"empty body",
         {200, "application/json", ""},
         notJson + "Unable to parse: unexpected end of stream"},
        {"204",
         {204, "application/json", ""},
         "invio share in retry: pool HTTP 204 reply has no body"},
        {"202",
         {202, "application/json", "{\"accepted\":3}"},
         "invio share in retry: pool HTTP 202 reply is not 200 OK"},
        {"307",
         {307, "text/html", "", false, false, "Location: http://127.0.0.1:1/share\r\n"},
         "invio share in retry: pool HTTP 307 redirect not followed"},
        {"gzip",
         {200, "application/json", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), false, false,
          "Content-Encoding: gzip\r\n"},
         "invio share in retry: compressed replies are not supported (Content-Encoding: gzip)"},
        // The pool may have taken the shares, but no answer can be read: not a refusal.
        {"too large to read",
         {200, "application/json", std::string(4194305, ' ')},
         "invio share in retry: pool HTTP 200 reply to /share is too large to read (over 4194304 "
         "bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        ScriptedPool pool(
            [&](const ScriptedRequest& request) {
                return ++calls <= 2 ? c.bad : acceptAll(request);
            },
            kOneRequestPerConnection);
        ShareSubmitterSettings settings;
        settings.backoff.base = 50ms;
        Submitters submitters(pool.port(), 1, settings);
        for (int nonce = 0; nonce < 3; ++nonce) {
            submitters.queue("j", nonce);
        }
        ASSERT_TRUE(pool.waitForRequests("/share", 3, 5000)) << submitters.errorLines();
        submitters.stop();
        const auto sent = pool.requests("/share");
        ASSERT_EQ(sent.size(), 3u) << submitters.errorLines();
        for (const ScriptedRequest& request : sent) {
            EXPECT_EQ(noncesOf(request), (std::vector<std::int64_t>{0, 1, 2}));
        }
        EXPECT_EQ(submitters.state.sharesAccepted.load(), 3u);
        EXPECT_EQ(submitters.pending(), 0u);
        const std::string log = submitters.log.str();
        EXPECT_NE(log.find("  " + c.logged + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("rifiutato"), std::string::npos) << log;
    }
}

// Settings that make the retry rules show within a test: short pauses, short life.
ShareSubmitterSettings quickSettings() {
    ShareSubmitterSettings settings;
    settings.backoff = RetryBackoffSettings{50ms, 100ms, 300ms};
    settings.stopDeadline = std::chrono::milliseconds(400);
    return settings;
}

ScriptedReply alwaysDown(const ScriptedRequest&) {
    return ScriptedReply{503, "application/json", "{\"error\":\"down\"}"};
}

TEST(LocalSignShareSubmitter, ExpiredBatchesAreGivenUpBeforeAnyFurtherAttempt) {
    // Queued longer than its life: dropped without a request.
    {
        Common::ManualClock clock;
        ScriptedPool pool(alwaysDown, kOneRequestPerConnection);
        Submitters submitters(pool.port(), 1, {}, nullptr, clock);
        // Exactly as old as a batch may get.
        EXPECT_EQ(submitters.state.settings.maxBatchAge, 100s);
        submitters.state.queue.push(
            0, "old",
            ShareRecord{9, std::string(2 * Pow::kSignatureSize, 'a'), std::string(64, 'b')},
            clock.now() - 100s);
        ASSERT_TRUE(TestSupport::waitUntil(
            [&] {
                return submitters.errorLines().find("  share scadute in coda\n") !=
                       std::string::npos;
            },
            5000))
            << submitters.errorLines();
        submitters.stop();
        EXPECT_EQ(pool.requests("/share").size(), 0u);
        EXPECT_EQ(submitters.pending(), 0u);
    }
    // Failing until it is too old: the retries end with its life, none starts after it. Each
    // failure takes 100 ms of the clock and the pauses none, so the attempts come at stated
    // times: 200 ms (the batch window), 300, 400 and 500 ms; at 600 ms the batch is too old.
    {
        Common::ManualClock clock;
        ManualClockGuard guard(clock);
        std::mutex stampsMutex;
        std::vector<std::chrono::nanoseconds> stamps;
        const Common::SteadyTime queuedAt = clock.now();
        ScriptedPool pool(
            [&](const ScriptedRequest& request) {
                {
                    std::lock_guard<std::mutex> lock(stampsMutex);
                    stamps.push_back(clock.now() - queuedAt);
                }
                clock.advance(100ms);
                return alwaysDown(request);
            },
            kOneRequestPerConnection);
        ShareSubmitterSettings settings = quickSettings();
        settings.backoff = RetryBackoffSettings{0ns, 0ns, 0ns};
        settings.maxBatchAge = std::chrono::milliseconds(600);
        Submitters submitters(pool.port(), 1, settings, nullptr, clock);
        // Every line is let through (no 10 s limit) so that the last one shows.
        {
            Common::MutexLock lock(submitters.state.shareErrorLog.logMutex);
            submitters.state.shareErrorLog.interval = 0ns;
        }
        submitters.queue("j", 1);
        clock.advance(200ms);
        ASSERT_TRUE(TestSupport::waitUntil(
            [&] {
                Common::MutexLock lock(submitters.state.shareErrorLog.logMutex);
                return submitters.log.str().find(
                           "  share scadute dopo retry: pool HTTP 503 down\n") != std::string::npos;
            },
            10000))
            << submitters.errorLines();
        submitters.stop();
        const auto sent = pool.requests("/share");
        ASSERT_GE(sent.size(), 2u);
        std::lock_guard<std::mutex> lock(stampsMutex);
        EXPECT_EQ(stamps, (std::vector<std::chrono::nanoseconds>{200ms, 300ms, 400ms, 500ms}));
        for (const std::chrono::nanoseconds stamp : stamps) {
            // Batch opened at queuedAt; no attempt starts once its life is over.
            EXPECT_LT(stamp, 600ms);
        }
    }
}

TEST(LocalSignShareSubmitter, StopCutsStalledShareRequestsAtTheStopDeadline) {
    ScriptedPool pool([](const ScriptedRequest&) {
        ScriptedReply reply;
        reply.hold = true;
        return reply;
    });
    Submitters submitters(pool.port(), 2, quickSettings());
    submitters.queue("A", 1);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return pool.heldOpen() == 1; }, 5000));
    // A second batch is still queued when the stop comes: it gets its attempt, held too.
    submitters.state.queue.setBatchWindow(kMinute);
    submitters.queue("B", 2);
    const Common::SteadyTime stopAt = Common::steadyNow();
    submitters.stop();
    const auto took = Common::steadyNow() - stopAt;
    // The stop waits for the deadline (400 ms), not for the 15 s request bound.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 1500ms) << "stalled requests were not cut at the stop deadline";
    EXPECT_EQ(pool.requests("/share").size(), 2u);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return pool.heldClosedByClient() == 2; }, 5000))
        << "closed by the client: " << pool.heldClosedByClient();
    EXPECT_NE(submitters.log.str().find("  share scartate allo stop: " +
                                        std::string(kRequestCancelledMessage)),
              std::string::npos)
        << submitters.log.str();
}

TEST(LocalSignShareSubmitter, StopCutsTheRetryPauseShortAndTheBatchGetsItsLastAttempt) {
    std::atomic<int> calls{0};
    ScriptedPool pool(
        [&](const ScriptedRequest& request) {
            if (++calls == 1) {
                // Asks for a minute; the default cap keeps the pause at 10 s.
                return ScriptedReply{503,   "application/json",   "{\"error\":\"busy\"}", false,
                                     false, "Retry-After: 60\r\n"};
            }
            return acceptAll(request);
        },
        kOneRequestPerConnection);
    ShareSubmitterSettings settings;
    settings.stopDeadline = std::chrono::seconds(1);
    Submitters submitters(pool.port(), 1, settings);
    submitters.queue("j", 1);
    ASSERT_TRUE(pool.waitForRequests("/share", 1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Common::SteadyTime stopAt = Common::steadyNow();
    submitters.stop();
    EXPECT_LT(Common::steadyNow() - stopAt, 1500ms);
    EXPECT_EQ(pool.requests("/share").size(), 2u);
    EXPECT_EQ(submitters.state.sharesAccepted.load(), 1u);
}

TEST(LocalSignShareSubmitter, RetryAfterOfABusyPoolIsHonouredUpToItsCap) {
    struct Case {
        const char* header;
        std::chrono::nanoseconds cap;
        std::int64_t minGapNs;
    };
    const Case cases[] = {
        {"Retry-After: 1\r\n", 10s, 1'000'000'000},
        // A minute asked for, 300 ms allowed.
        {"Retry-After: 60\r\n", 300ms, 300'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::atomic<int> calls{0};
        ScriptedPool pool(
            [&](const ScriptedRequest& request) {
                if (++calls == 1) {
                    return ScriptedReply{429, "application/json", "{}", false, false, c.header};
                }
                return acceptAll(request);
            },
            kOneRequestPerConnection);
        ShareSubmitterSettings settings = quickSettings();
        settings.backoff.retryAfterCap = c.cap;
        Submitters submitters(pool.port(), 1, settings);
        submitters.queue("j", 1);
        ASSERT_TRUE(pool.waitForRequests("/share", 2, 5000));
        const auto sent = pool.requests("/share");
        EXPECT_GE(sent[1].receivedAt - sent[0].receivedAt, c.minGapNs);
        submitters.stop();
        EXPECT_EQ(submitters.state.sharesAccepted.load(), 1u);
    }
}

TEST(LocalSignShareSubmitter, FullQueueDropsItsOldestSharesAndSaysSo) {
    struct Case {
        const char* name;
        std::uint64_t bound;
        std::vector<std::string> jobs;  // one share each, nonces 0, 1, ...
        std::vector<std::int64_t> kept;
    };
    const Case cases[] = {
        {"one job", 5, std::vector<std::string>(12, "j"), {7, 8, 9, 10, 11}},
        // Alternating jobs open a batch per share: whole batches leave the front.
        {"alternating jobs", 3, {"A", "B", "A", "B", "A"}, {2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareSubmitterSettings settings;
        settings.maxPendingShares = c.bound;
        Submitters submitters(0, 0, settings);  // no submitter takes anything
        for (std::size_t i = 0; i < c.jobs.size(); ++i) {
            submitters.queue(c.jobs[i], static_cast<std::int64_t>(i));
        }
        EXPECT_EQ(submitters.pending(), c.bound);
        EXPECT_EQ(submitters.state.queue.counts().dropped, c.jobs.size() - c.bound);
        EXPECT_EQ(submitters.takeQueuedNonces(), c.kept);
        // The first drop is reported at once; the rest wait for the next line, 10 s on.
        EXPECT_EQ(submitters.log.str().substr(8),
                  "  coda share piena: scartate le 1 share meno recenti\n");
        Common::MutexLock lock(submitters.state.shareDropLog.logMutex);
        EXPECT_EQ(submitters.state.shareDropLog.unreported, c.jobs.size() - c.bound - 1);
    }
}

// The numbers of the drop lines in `log`, in order.
std::vector<std::uint64_t> dropLineCounts(const std::string& log) {
    const std::string head = "  coda share piena: scartate le ";
    std::vector<std::uint64_t> counts;
    for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        counts.push_back(std::stoull(log.substr(at + head.size())));
    }
    return counts;
}

TEST(LocalSignShareSubmitter, EveryDroppedShareIsCountedInADropLineUpToTheStop) {
    ShareSubmitterSettings settings;
    settings.maxPendingShares = 4;
    Common::ManualClock clock;
    Submitters submitters(0, 0, settings, nullptr, clock);  // no submitter takes anything
    RateLimitedLog& dropLog = submitters.state.shareDropLog;
    const auto linesSoFar = [&] {
        Common::MutexLock lock(dropLog.logMutex);
        return dropLineCounts(submitters.log.str());
    };

    // A burst from four workers at once: the first drop is reported at once, the others wait,
    // also when the status loop asks within the 10 s.
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&submitters, w] {
            for (int i = 0; i < 130; ++i) {
                submitters.queue("burst", w * 1000 + i);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    reportDroppedShares(dropLog);
    EXPECT_EQ(linesSoFar(), std::vector<std::uint64_t>{1});

    // 10 s later the status loop's call reports the rest of the burst, not a nanosecond sooner.
    EXPECT_EQ(dropLog.interval, 10s);
    clock.advance(10s - 1ns);
    reportDroppedShares(dropLog);
    EXPECT_EQ(linesSoFar(), std::vector<std::uint64_t>{1});
    clock.advance(1ns);
    reportDroppedShares(dropLog);
    const std::uint64_t afterBurst = submitters.state.queue.counts().dropped;
    EXPECT_EQ(linesSoFar(), (std::vector<std::uint64_t>{1, afterBurst - 1}));

    // The last burst before the stop comes within 10 s of that line: the stop reports it.
    for (int i = 0; i < 40; ++i) {
        submitters.queue("last", i);
    }
    reportDroppedShares(dropLog);
    EXPECT_EQ(linesSoFar().size(), 2u);
    submitters.stop();

    const std::vector<std::uint64_t> lines = linesSoFar();
    std::uint64_t reported = 0;
    for (std::uint64_t count : lines) {
        reported += count;
    }
    EXPECT_EQ(reported, submitters.state.queue.counts().dropped) << submitters.log.str();
    EXPECT_EQ(lines.back(), 40u) << submitters.log.str();
    // Nothing is left to report: a later report prints nothing more.
    reportDroppedShares(dropLog, true);
    EXPECT_EQ(linesSoFar(), lines);
}

TEST(LocalSignShareSubmitter, SharesFoundAfterStopAreNotQueued) {
    ScriptedPool pool(acceptAll, kOneRequestPerConnection);
    Submitters submitters(pool.port());
    submitters.state.queue.setBatchWindow(kMinute);
    submitters.queue("j", 1);
    submitters.stop();
    submitters.queue("j", 2);
    EXPECT_EQ(submitters.pending(), 0u);
    const auto sent = pool.requests("/share");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(noncesOf(sent[0]), std::vector<std::int64_t>{1});
}

TEST(LocalSignShareSubmitter, TakingABatchMarksSendProgress) {
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    ScriptedPool pool(acceptAll, kOneRequestPerConnection);
    Submitters submitters(pool.port(), 3, {}, nullptr, clock);
    // The queue counts its construction as the last progress; the take must move it on.
    clock.advance(1s);
    const Common::SteadyTime before = clock.now();
    EXPECT_LT(submitters.state.queue.counts().lastTakenAt, before);
    submitters.queue("j", 1);
    clock.advance(200ms);  // the batch window
    ASSERT_TRUE(pool.waitForRequests("/share", 1, 5000));
    EXPECT_GE(submitters.state.queue.counts().lastTakenAt, before);
    EXPECT_EQ(submitters.state.queue.counts().lastTakenAt, before + 200ms);
}

TEST(LocalSignShareSubmitter, ErrorLinesAreRateLimited) {
    Common::ManualClock clock;
    LocalSignShareState state({}, clock);
    RateLimitedLog& log = state.shareErrorLog;
    std::ostringstream out;
    log.stream = &out;
    printRateLimited(log, "first");
    printRateLimited(log, "second");
    EXPECT_EQ(out.str().substr(8), "  first\n");
    // Once 10 s have passed, the next line is printed again; not a nanosecond sooner.
    clock.advance(10s - 1ns);
    printRateLimited(log, "second again");
    EXPECT_EQ(out.str().find("second"), std::string::npos);
    clock.advance(1ns);
    printRateLimited(log, "third");
    EXPECT_NE(out.str().find("  third\n"), std::string::npos);
    EXPECT_EQ(out.str().find("second"), std::string::npos);
}

// What the monitoring metrics hear from the share path: accepted and rejected as the pool
// answered (rejected = sent - accepted; a refused batch is all rejected), and dropped shares
// from an expired batch and from a full queue.
TEST(LocalSignShareSubmitter, TheMonitorHearsOfAnsweredRefusedAndDroppedShares) {
    Monitoring::MonitorSettings monitorSettings;
    monitorSettings.mode = "local_sign";
    Monitoring::MinerMonitor monitor(monitorSettings);
    const auto metric = [&](const std::string& series) {
        return MonitoringTest::sampleValue(monitor.metricsText(), series).value_or(-1);
    };
    ScriptedPool pool(
        [](const ScriptedRequest& request) {
            if (request.body["job"].getString() == "refused") {
                return ScriptedReply{400, "application/json", "{\"error\":\"bad shares\"}"};
            }
            return ScriptedReply{200, "application/json", "{\"accepted\":2}"};
        },
        kOneRequestPerConnection);
    {
        Submitters submitters(pool.port(), 1, {}, &monitor);
        for (std::int64_t nonce = 0; nonce < 3; ++nonce) {
            submitters.queue("answered", nonce);
        }
        ASSERT_TRUE(pool.waitForRequests("/share", 1, 5000));
        submitters.queue("refused", 10);
        submitters.queue("refused", 11);
        ASSERT_TRUE(pool.waitForRequests("/share", 2, 5000));
        submitters.state.queue.push(
            0, "old",
            ShareRecord{9, std::string(2 * Pow::kSignatureSize, 'a'), std::string(64, 'b')},
            submitters.state.queue.clock().now() - 100'500ms);
        ASSERT_TRUE(TestSupport::waitUntil(
            [&] { return metric("qor_miner_shares_dropped_total") == 1; }, 5000));
        submitters.stop();
    }
    EXPECT_EQ(metric(R"(qor_miner_shares_total{result="accepted"})"), 2);
    EXPECT_EQ(metric(R"(qor_miner_shares_total{result="rejected"})"), 3);
    EXPECT_EQ(metric(R"(qor_miner_shares_total{result="stale"})"), 0);
    EXPECT_EQ(pool.requests("/share").size(), 2u);

    ShareSubmitterSettings small;
    small.maxPendingShares = 2;
    Submitters full(0, 0, small, &monitor);  // no submitter takes anything
    for (std::int64_t nonce = 0; nonce < 5; ++nonce) {
        full.queue("j", nonce);
    }
    EXPECT_EQ(metric("qor_miner_shares_dropped_total"), 4);
}

}  // namespace

namespace {

// The submitters of a run over two scripted pools; stops and joins them on destruction.
class TwoPoolSubmitters {
  public:
    TwoPoolSubmitters(const ScriptedPool& first, const ScriptedPool& second, unsigned count,
                      ShareSubmitterSettings settings = {})
        : roster({RosterPool{"http://first", factoryOf(first)},
                  RosterPool{"http://second", factoryOf(second)}},
                 PoolRosterSettings{.log = &log}),
          state(settings) {
        state.shareErrorLog.stream = &log;
        state.shareDropLog.stream = &log;
        state.queue.setBatchWindow(0ns);
        state.stop = runStop.token();
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([this] { runShareSubmitter(roster, state); });
        }
    }
    ~TwoPoolSubmitters() {
        runStop.requestStop();
        stopShareSubmitters(state);
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    void queue(std::size_t pool, const std::string& job, std::int64_t nonce) {
        queueShare(state, pool, job, nonce, signatureOf(static_cast<unsigned char>(nonce)),
                   powOf(static_cast<unsigned char>(nonce + 1)));
    }
    static ConnectionFactory factoryOf(const ScriptedPool& pool) {
        return makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", pool.port(), ""});
    }

    std::ostringstream log;
    PoolRoster roster;
    Common::StopSource runStop;
    LocalSignShareState state;
    std::vector<std::thread> threads;
};

std::set<std::string> jobsOf(const std::vector<ScriptedRequest>& requests) {
    std::set<std::string> jobs;
    for (const ScriptedRequest& request : requests) {
        jobs.insert(request.body["job"].getString());
    }
    return jobs;
}

TEST(LocalSignShareSubmitter, EachBatchGoesOnlyToThePoolOfItsJob) {
    ScriptedPool first(acceptAll, kOneRequestPerConnection);
    ScriptedPool second(acceptAll, kOneRequestPerConnection);
    TwoPoolSubmitters submitters(first, second, 3);
    // Jobs of both pools, interleaved, before and after the run moves to the second pool.
    submitters.queue(0, "a1", 1);
    submitters.queue(1, "b1", 2);
    submitters.queue(0, "a1", 3);
    submitters.state.queue.setCurrentPool(1, Common::steadyNow());
    submitters.queue(0, "a2", 4);
    submitters.queue(1, "b2", 5);
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return submitters.state.sharesAccepted.load() == 5; }, 5000));
    EXPECT_EQ(jobsOf(first.requests("/share")), (std::set<std::string>{"a1", "a2"}));
    EXPECT_EQ(jobsOf(second.requests("/share")), (std::set<std::string>{"b1", "b2"}));
}

TEST(LocalSignShareSubmitter, APoolTheRunLeftHoldsOneSubmitterAtMost) {
    // The first pool takes share requests and never answers; the run has moved to the second.
    ScriptedPool first([](const ScriptedRequest&) {
        ScriptedReply reply;
        reply.hold = true;
        return reply;
    });
    ScriptedPool second(acceptAll, kOneRequestPerConnection);
    ShareSubmitterSettings settings;
    settings.stopDeadline = std::chrono::milliseconds(300);
    TwoPoolSubmitters submitters(first, second, 3, settings);
    submitters.state.queue.setCurrentPool(1, Common::steadyNow());
    for (int i = 0; i < 6; ++i) {
        submitters.queue(0, "stranded" + std::to_string(i), i);
    }
    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.heldOpen() == 1; }, 5000));
    // The second pool's shares still flow, on the submitters the first pool cannot have.
    for (int i = 0; i < 4; ++i) {
        submitters.queue(1, "live" + std::to_string(i), 100 + i);
    }
    EXPECT_TRUE(
        TestSupport::waitUntil([&] { return submitters.state.sharesAccepted.load() == 4; }, 5000));
    EXPECT_EQ(first.heldOpen(), 1u);
    EXPECT_EQ(first.requests("/share").size(), 1u);
    // The stranded shares wait for their own pool; they count for it alone.
    EXPECT_EQ(submitters.state.queue.counts(0).pending, 5u);
    EXPECT_EQ(submitters.state.queue.counts(1).pending, 0u);
}

TEST(LocalSignShareSubmitter, APauseOverABatchOfAPoolJustLeftEndsAtTheSwitch) {
    ScriptedPool first([](const ScriptedRequest&) {
        ScriptedReply dropped;
        dropped.dropConnection = true;
        return dropped;
    });
    ScriptedPool second(acceptAll, kOneRequestPerConnection);
    ShareSubmitterSettings settings;
    // A pause far longer than the test waits for the second pool's share.
    settings.backoff = RetryBackoffSettings{10s, 10s, 10s};
    settings.stopDeadline = std::chrono::milliseconds(200);
    TwoPoolSubmitters submitters(first, second, 1, settings);
    submitters.queue(0, "a1", 1);
    ASSERT_TRUE(first.waitForRequests("/share", 1, 5000));
    submitters.queue(1, "b1", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The run moves on: the only submitter leaves its pause, gives the batch back and sends the
    // second pool's share first.
    // On the scale of the pool's request stamps: steady-clock ns.
    const std::int64_t switchedAt =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Common::steadyNow().time_since_epoch())
            .count();
    submitters.state.queue.setCurrentPool(1, Common::steadyNow());
    ASSERT_TRUE(second.waitForRequests("/share", 1, 5000));
    EXPECT_LT(second.requests("/share")[0].receivedAt - switchedAt, 3'000'000'000);
    EXPECT_TRUE(
        TestSupport::waitUntil([&] { return submitters.state.sharesAccepted.load() == 1; }, 5000));
}

TEST(LocalSignShareSubmitter, ARequestInFlightToAPoolJustLeftEndsWithinTheGrace) {
    struct Case {
        const char* name;
        ScriptedPool::Handler first;
        std::chrono::milliseconds grace;
        bool cut;  // the request to the left pool is cut and its batch sent again later
    };
    const Case cases[] = {
        // A pool that answers, however late in the grace, is not sent the same shares twice.
        {"answered within the grace",
         [](const ScriptedRequest& request) {
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             return acceptAll(request);
         },
         std::chrono::milliseconds(3000), false},
        // A pool that never answers does not keep the only submitter from the current pool.
        {"held past the grace",
         [](const ScriptedRequest&) {
             ScriptedReply reply;
             reply.hold = true;
             return reply;
         },
         std::chrono::milliseconds(300), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPool first(c.first);
        ScriptedPool second(acceptAll, kOneRequestPerConnection);
        ShareSubmitterSettings settings;
        settings.leftPoolGrace = c.grace;
        settings.stopDeadline = std::chrono::milliseconds(200);
        TwoPoolSubmitters submitters(first, second, 1, settings);
        submitters.queue(0, "a1", 1);
        ASSERT_TRUE(first.waitForRequests("/share", 1, 5000));
        const Common::SteadyTime switchedAt = Common::steadyNow();
        submitters.state.queue.setCurrentPool(1, switchedAt);
        submitters.queue(1, "b1", 2);
        ASSERT_TRUE(second.waitForRequests("/share", 1, 10000));
        // Well within the 15 s silence bound that would end the held request otherwise.
        EXPECT_LT(Common::steadyNow() - switchedAt, std::chrono::seconds(5));
        if (c.cut) {
            EXPECT_TRUE(
                TestSupport::waitUntil([&] { return first.heldClosedByClient() >= 1; }, 5000));
            // The one taker for left pools sends the batch again.
            EXPECT_TRUE(first.waitForRequests("/share", 2, 5000));
        } else {
            EXPECT_TRUE(TestSupport::waitUntil(
                [&] { return submitters.state.sharesAccepted.load() == 2; }, 5000));
            EXPECT_EQ(first.requests("/share").size(), 1u);
        }
    }
}

}  // namespace
