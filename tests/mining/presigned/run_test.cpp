#include "mining/presigned/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/run_stop.h"
#include "common/string_tools.h"
#include "monitoring/miner_monitor.h"
#include "pool/packed_work.h"
#include "pool/pool_connection.h"
#include "pool/pool_messages.h"
#include "pow/veltrane_power.h"
#include "presigned_replies.h"
#include "tests/monitoring/metrics_text.h"
#include "tests/support/count_occurrences.h"
#include "tests/support/locked_log.h"
#include "tests/support/manual_clock_guard.h"
#include "tests/support/one_pool.h"
#include "tests/support/scripted_pool.h"
#include "tests/support/wait_until.h"

using namespace Pow;
using namespace Mining;
using namespace TestSupport;
using namespace Tavrin;

namespace {

using namespace std::chrono_literals;

using TestSupport::CapturedStream;

// The stop of a test's run: the options on() gives end their run once request() is called.
struct RunStop {
    PresignedRunOptions on(PresignedRunOptions options) const {
        options.stop = source;
        return options;
    }
    void request() { source.requestStop(); }

    Common::StopSource source;
};

// Waits up to `timeoutMs` of real time for `done`, moving `clock` on by `step` at each look, for
// the time rules a run goes through on the way (pauses, the outage limit).
bool waitMovingTheClock(Common::ManualClock& clock, std::chrono::nanoseconds step,
                        const std::function<bool()>& done, int timeoutMs) {
    return TestSupport::waitUntil(
        [&] {
            if (done()) {
                return true;
            }
            clock.advance(step);
            return false;
        },
        timeoutMs);
}

// Moves a run's clock past its 2 s reconnect pause, which begins just after the failure's line:
// first to just short of the pause's end, where `inPause` looks at the pool after some real time
// for what must not have happened yet, then on by the whole pause again (the pause may have begun
// only after the first move). Returns whether `done` held within 30 s of real time, in which the
// clock moves on in small steps, so that a pause that began later still ends too.
bool throughReconnectPause(Common::ManualClock& clock, const std::function<void()>& inPause,
                           const std::function<bool()>& done) {
    clock.advance(std::chrono::seconds(2) - std::chrono::nanoseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    inPause();
    clock.advance(std::chrono::seconds(2));
    return waitMovingTheClock(clock, std::chrono::milliseconds(10), done, 30000);
}

// The hash the rig must report for record i of a batch.
Crypto::Hash expectedHash(const std::string& records, std::size_t i) {
    HeaderDigest header;
    const unsigned char* record =
        reinterpret_cast<const unsigned char*>(records.data()) + i * kWorkRecordSize;
    std::copy(record, record + header.size(), header.begin());
    Crypto::Hash hash;
    EXPECT_TRUE(veltranePowerHash(header, record + header.size(), kSignatureSize, hash));
    return hash;
}

PresignedRunOptions smallRun(uint32_t batches, bool diagnostic) {
    PresignedRunOptions options;
    options.address = "QOR-test-address";
    options.worker = "rig1";
    options.threads = 2;
    options.batch = 2;
    options.batches = batches;
    options.prefetch = 2;
    options.statusInterval = 600;
    options.diagnostic = diagnostic;
    return options;
}

// `options` over pools whose roster follows `roster`.
PresignedRunOptions withRoster(PresignedRunOptions options, const PoolRosterSettings& roster) {
    options.roster = roster;
    return options;
}

ConnectionFactory factoryFor(const ScriptedPool& pool, const PoolConnectionLimits& limits = {}) {
    return makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", pool.port(), ""}, limits);
}

// The two pools of a failover test in the order preferred: "http://first", then
// "http://second"; `firstLimits` for the first one's connections.
std::vector<RosterPool> firstThenSecond(const ScriptedPool& first, const ScriptedPool& second,
                                        const PoolConnectionLimits& firstLimits = {}) {
    return {RosterPool{"http://first", factoryFor(first, firstLimits)},
            RosterPool{"http://second", factoryFor(second)}};
}

// A failover test's roster: a pool silent for `outageLimit` is left, a left one is probed every
// `probeInterval`, and the failover lines go to `log`.
PoolRosterSettings failoverRoster(std::ostream& log, std::chrono::nanoseconds outageLimit,
                                  std::chrono::nanoseconds probeInterval) {
    PoolRosterSettings roster;
    roster.outageLimit = outageLimit;
    roster.returnProbeInterval = probeInterval;
    roster.log = &log;
    return roster;
}

// The next of a pool's numbered batches ("j1", "j2", ...) of two records at difficulty 1, height 7.
ScriptedReply numberedWorkReply(std::atomic<int>& batches, const std::string& records) {
    return ScriptedReply{
        200, "application/json",
        presigned_test::jsonWorkReply("j" + std::to_string(++batches), 2, 1, 7, records), false};
}

// A pool whose batches j1, j2, ... hold two records each (distinct bytes per batch), at
// difficulty 2, and that accepts every share it is sent.
struct HonestPool {
    std::atomic<int> batches{0};
    std::mutex mutex;
    std::vector<std::string> recordsOf{""};  // recordsOf[n] = records of job "j<n>"

    ScriptedReply answer(const ScriptedRequest& request, bool packed) {
        if (request.path == "/work") {
            // Two "/work" handlers may run at once: the batch number is taken under the same
            // lock as the table grows, so that a later batch's entry is never cut off again.
            int n = 0;
            std::string records;
            {
                std::lock_guard<std::mutex> lock(mutex);
                n = ++batches;
                records = presigned_test::records(2, static_cast<unsigned char>(n * 16));
                recordsOf.resize(n + 1);
                recordsOf[n] = records;
            }
            ScriptedReply reply;
            const std::string job = "j" + std::to_string(n);
            if (packed) {
                reply.contentType = kPackedWorkContentType;
                reply.body = presigned_test::packedWorkReply(job, 2, 2, 1000 + n, records);
            } else {
                reply.body = presigned_test::jsonWorkReply(job, 2, 2, 1000 + n, records);
            }
            return reply;
        }
        const std::size_t shares = request.body["shares"].size();
        return ScriptedReply{200, "application/json",
                             presigned_test::shareReply(static_cast<int64_t>(shares), shares, "ok"),
                             false};
    }
};

class PresignedRunShares : public ::testing::TestWithParam<bool> {};

TEST_P(PresignedRunShares, ReportsEveryRecordThatMeetsTheDifficultyAndEndsAtTheBatchLimit) {
    const bool packed = GetParam();
    HonestPool honest;
    ScriptedPool pool(
        [&](const ScriptedRequest& request) { return honest.answer(request, packed); });
    CapturedStream out(std::cout);
    const int status = runPresigned(onePool(factoryFor(pool)), smallRun(2, false));
    const std::string printed = out.str();
    EXPECT_EQ(status, 0);

    // Exactly the limit of work requests, each carrying the run's base request.
    const std::vector<ScriptedRequest> work = pool.requests("/work");
    ASSERT_EQ(work.size(), 2u);
    EXPECT_EQ(work[0].body["count"].getInteger(), 2);
    EXPECT_EQ(work[0].body["encoding"].getString(), "packed");
    EXPECT_EQ(work[0].body["address"].getString(), "QOR-test-address");
    EXPECT_EQ(work[0].body["worker"].getString(), "rig1");

    const std::vector<ScriptedRequest> shares = pool.requests("/share");
    ASSERT_EQ(shares.size(), 2u);
    uint64_t sharesSent = 0;
    for (const ScriptedRequest& share : shares) {
        const std::string job = share.body["job"].getString();
        const int n = std::stoi(job.substr(1));
        const std::string& records = honest.recordsOf.at(n);
        EXPECT_TRUE(share.body["finished"].getBool());
        std::vector<int64_t> expectedIndexes;
        std::vector<std::string> expectedPows;
        for (std::size_t i = 0; i < 2; ++i) {
            const Crypto::Hash hash = expectedHash(records, i);
            if (meetsDifficulty(hash, 2)) {
                expectedIndexes.push_back(static_cast<int64_t>(i));
                expectedPows.push_back(Common::toHex(hash.data(), hash.size()));
            }
        }
        std::vector<int64_t> indexes;
        std::vector<std::string> pows;
        for (const Common::JsonValue& entry : share.body["shares"].getArray()) {
            indexes.push_back(entry["index"].getInteger());
            pows.push_back(entry["pow"].getString());
        }
        EXPECT_EQ(indexes, expectedIndexes) << job;
        EXPECT_EQ(pows, expectedPows) << job;
        sharesSent += indexes.size();
    }

    // No per-batch lines without --diagnostic; the final status line carries the totals.
    EXPECT_EQ(printed.find("diagnostic"), std::string::npos);
    EXPECT_EQ(printed.find("transport"), std::string::npos);
    EXPECT_NE(printed.find("   attempts 4   shares " + std::to_string(sharesSent) +
                           " accepted / 0 rejected / 0 stale"),
              std::string::npos)
        << printed;
}

INSTANTIATE_TEST_SUITE_P(Encodings, PresignedRunShares, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "packed" : "json";
                         });

TEST(PresignedRun, DiagnosticLinesDescribeEveryGroupBatchAndAcknowledgement) {
    HonestPool honest;
    ScriptedPool pool(
        [&](const ScriptedRequest& request) { return honest.answer(request, false); });
    CapturedStream out(std::cout);
    EXPECT_EQ(runPresigned(onePool(factoryFor(pool)), smallRun(2, true)), 0);
    const std::string printed = out.str();

    EXPECT_GE(TestSupport::countOccurrences(printed, "diagnostic hash_group_jobs="), 1u);
    EXPECT_EQ(TestSupport::countOccurrences(printed, "transport http_ms="), 2u);
    EXPECT_EQ(TestSupport::countOccurrences(printed, " server_ms=0.5\n"), 2u);
    EXPECT_EQ(TestSupport::countOccurrences(printed, "diagnostic batch=1 accepted="), 1u);
    EXPECT_EQ(TestSupport::countOccurrences(printed, "diagnostic batch=2 accepted="), 1u);
    EXPECT_EQ(TestSupport::countOccurrences(printed, " status=ok work_ms="), 2u);
    for (const char* field : {" hash_group_records=", " hash_ms=", " wait_ms=", " submit_ms="}) {
        EXPECT_NE(printed.find(field), std::string::npos) << field;
    }
    // The first acknowledgement prints a status line at once; the end prints one more.
    EXPECT_EQ(TestSupport::countOccurrences(printed, " H/s (10 min avg "), 2u) << printed;
}

TEST(PresignedRun, BatchesQueuedTogetherAreHashedAsOneGroupWithOneShareBodyEach) {
#if defined(__SANITIZE_THREAD__)
    // The grouping needs j1's hashing (left uninstrumented) to outlast the reading of three work
    // replies; ThreadSanitizer slows the JSON reading to about the same length.
    GTEST_SKIP() << "timing of the grouping does not hold under ThreadSanitizer";
#endif
    constexpr int kRecords = 24;
    // j1 is answered at once; j2..j4 are answered together 100 ms later, while j1 is still being
    // hashed on one thread, so they wait in the queue side by side.
    std::atomic<int> batches{0};
    std::atomic<int64_t> firstAnsweredAt{0};
    std::mutex mutex;
    std::vector<std::string> recordsOf(5);
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path != "/work") {
            const std::size_t shares = request.body["shares"].size();
            return ScriptedReply{
                200, "application/json",
                presigned_test::shareReply(static_cast<int64_t>(shares), shares, "ok"), false};
        }
        const int n = ++batches;
        if (n > 1) {
            if (!TestSupport::waitUntil([&] { return firstAnsweredAt != 0; }, 30000)) {
                ADD_FAILURE() << "j1 was never answered";
            }
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                                              std::chrono::nanoseconds(firstAnsweredAt.load())) +
                                          100ms);
        }
        const std::string records =
            presigned_test::records(kRecords, static_cast<unsigned char>(n * kRecords));
        {
            std::lock_guard<std::mutex> lock(mutex);
            recordsOf.at(n) = records;
        }
        ScriptedReply reply{
            200, "application/json",
            presigned_test::jsonWorkReply("j" + std::to_string(n), kRecords, 1, 1000 + n, records),
            false};
        if (n == 1) {
            firstAnsweredAt = std::chrono::steady_clock::now().time_since_epoch().count();
        }
        return reply;
    });
    PresignedRunOptions options = smallRun(4, true);
    options.threads = 1;
    options.batch = kRecords;
    options.prefetch = 4;
    CapturedStream out(std::cout);
    ASSERT_EQ(runPresigned(onePool(factoryFor(pool)), options), 0);
    const std::string printed = out.str();

    EXPECT_EQ(TestSupport::countOccurrences(printed,
                                            "diagnostic hash_group_jobs=1 hash_group_records=24 "),
              1u)
        << printed;
    EXPECT_EQ(TestSupport::countOccurrences(printed,
                                            "diagnostic hash_group_jobs=3 hash_group_records=72 "),
              1u);
    // Only the first batch of a group carries the group's wait.
    EXPECT_EQ(TestSupport::countOccurrences(printed, " wait_ms=0 submit_ms="), 2u);

    // One body per batch, each with its own records' hashes (all meet difficulty 1).
    const std::vector<ScriptedRequest> shares = pool.requests("/share");
    ASSERT_EQ(shares.size(), 4u);
    for (const ScriptedRequest& share : shares) {
        const std::string job = share.body["job"].getString();
        const std::string& records = recordsOf.at(std::stoi(job.substr(1)));
        const Common::JsonValue::Array& entries = share.body["shares"].getArray();
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(kRecords)) << job;
        for (std::size_t i : {std::size_t{0}, std::size_t{kRecords - 1}}) {
            EXPECT_EQ(entries[i]["index"].getInteger(), static_cast<int64_t>(i));
            const Crypto::Hash hash = expectedHash(records, i);
            EXPECT_EQ(entries[i]["pow"].getString(), Common::toHex(hash.data(), hash.size()))
                << job << " record " << i;
        }
    }
}

struct BadAck {
    const char* name;
    std::string reply;
    std::string message;
};

void PrintTo(const BadAck& value, std::ostream* out) {
    *out << value.name;
}

class PresignedRunBadAck : public ::testing::TestWithParam<BadAck> {};

TEST_P(PresignedRunBadAck, EndsARunWithABatchLimitByTheError) {
    std::atomic<int> batches{0};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            return numberedWorkReply(batches, presigned_test::records(2, 3));
        }
        return ScriptedReply{200, "application/json", GetParam().reply, false};
    });
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    try {
        runPresigned(onePool(factoryFor(pool)), smallRun(5, false));
        FAIL() << "the run accepted the acknowledgement";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
    // No reconnect with a batch limit.
    EXPECT_EQ(err.str().find("reconnecting"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PresignedRunBadAck,
    // Difficulty 1: both records of a batch are shares (S = 2).
    ::testing::Values(
        BadAck{"moreAcceptedThanSent", R"({"accepted":3,"results":[1,2,3],"status":"ok"})",
               "invalid pool acknowledgement"},
        BadAck{"tooManyResults", R"({"accepted":0,"results":[1,2,3],"status":"ok"})",
               "invalid pool share results"},
        BadAck{"noResults", R"({"accepted":0,"status":"ok"})", R"(pool reply has no "results")"}),
    [](const ::testing::TestParamInfo<BadAck>& info) { return info.param.name; });

TEST(PresignedRun, RebuildsThePipelineTwoSecondsAfterAFailureUntilStopped) {
    RunStop runStop;
    std::atomic<int> shareCalls{0};
    std::atomic<int> batches{0};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            return numberedWorkReply(batches, presigned_test::records(2, 9));
        }
        // The first acknowledgement is impossible; the pool behaves afterwards.
        const std::string reply = ++shareCalls == 1 ? R"({"accepted":6,"results":[],"status":"ok"})"
                                                    : presigned_test::shareReply(2, 2, "ok");
        return ScriptedReply{200, "application/json", reply, false};
    });
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    PresignedRunOptions options = smallRun(0, false);
    options.clock = &clock;
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    int status = -1;
    std::thread run([&] { status = runPresigned(onePool(factoryFor(pool)), runStop.on(options)); });
    // The line comes once the failed pipeline has ended: its threads ask for nothing more.
    const bool failed = TestSupport::waitUntil(
        [&] { return err.str().find("reconnecting in 2 s") != std::string::npos; }, 30000);
    const std::size_t workAtFailure = pool.requests("/work").size();
    // However long it takes in real time, no new pipeline comes before the run's clock has
    // moved the whole pause on; then the new pipeline asks for work and sends a share body with
    // shares in it.
    std::size_t workInPause = 0;
    std::size_t sharesInPause = 0;
    std::vector<ScriptedRequest> shares;
    const bool rebuilt = throughReconnectPause(
        clock,
        [&] {
            workInPause = pool.requests("/work").size();
            sharesInPause = pool.requests("/share").size();
        },
        [&] {
            shares = pool.requests("/share");
            for (std::size_t i = sharesInPause; i < shares.size(); ++i) {
                if (shares[i].body["shares"].size() > 0) {
                    return true;
                }
            }
            return false;
        });
    runStop.request();
    run.join();
    ASSERT_TRUE(failed) << err.str();
    ASSERT_TRUE(rebuilt) << "no share body from a new pipeline within 30 s";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(TestSupport::countOccurrences(
                  err.str(), "  invalid pool acknowledgement; reconnecting in 2 s\n"),
              1u)
        << err.str();

    // The first work request after the failure comes from the new pipeline, after the pause.
    EXPECT_EQ(workInPause, workAtFailure);
    EXPECT_GT(pool.requests("/work").size(), workInPause);
    // Totals gathered after the failure remain on the final line.
    EXPECT_NE(out.str().find(" accepted / 0 rejected / 0 stale"), std::string::npos) << out.str();
}

TEST(PresignedRun, StopWhileWaitingForWorkEndsTheRunAndReleasesTheLateBatch) {
    RunStop runStop;
    std::mutex mutex;
    std::condition_variable changed;
    bool answerWork = false;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return answerWork; });
            return ScriptedReply{
                200, "application/json",
                presigned_test::jsonWorkReply("late", 2, 1, 7, presigned_test::records(2, 5)),
                false};
        }
        return ScriptedReply{200, "application/json", presigned_test::shareReply(0, 0, "ok"),
                             false};
    });
    CapturedStream out(std::cout);
    PresignedRunOptions options = smallRun(0, false);
    options.serial = true;
    std::atomic<bool> finished{false};
    int status = -1;
    std::thread run([&] {
        status = runPresigned(onePool(factoryFor(pool)), runStop.on(options));
        finished = true;
    });
    ASSERT_TRUE(pool.waitForRequests("/work", 1, 5000));
    runStop.request();
    // The run looks at the flag at least every 50 ms while it waits; only then does the
    // batch arrive, so that it can never be hashed.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        answerWork = true;
    }
    changed.notify_all();
    run.join();
    EXPECT_EQ(status, 0);
    // Nothing was hashed; the batch that came back after the stop is handed back.
    const std::vector<ScriptedRequest> shares = pool.requests("/share");
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].body.toString(), R"({"finished":true,"job":"late","shares":[]})");
    EXPECT_NE(out.str().find("   attempts 0   shares 0 accepted / 0 rejected / 0 stale"),
              std::string::npos)
        << out.str();
}

// A JSON work reply for `count` records, with `edit` applied to its members.
std::string editedWorkReply(const std::string& job, int64_t count, const std::string& records,
                            const std::function<void(Common::JsonValue&)>& edit) {
    Common::JsonValue reply =
        Common::JsonValue::fromString(presigned_test::jsonWorkReply(job, count, 1, 7, records));
    edit(reply);
    return reply.toString();
}

TEST(PresignedRun, AnIntegerServerTimeIsShownAndMiningGoesOn) {
    std::atomic<int> batches{0};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path != "/work") {
            return ScriptedReply{200, "application/json", presigned_test::shareReply(2, 2, "ok")};
        }
        const std::string job = "j" + std::to_string(++batches);
        return ScriptedReply{
            200, "application/json",
            editedWorkReply(job, 2, presigned_test::records(2, 4), [](Common::JsonValue& reply) {
                // 1 is as much a number as 1.0.
                reply.set("server_ms", int64_t{1});
            })};
    });
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    EXPECT_EQ(runPresigned(onePool(factoryFor(pool)), smallRun(2, true)), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(TestSupport::countOccurrences(out.str(), " server_ms=1\n"), 2u) << out.str();
    EXPECT_EQ(pool.requests("/share").size(), 2u);
}

struct BadWork {
    const char* name;
    std::function<void(Common::JsonValue&)> edit;
    std::string line;  // the error line, after the time stamp
};

void PrintTo(const BadWork& value, std::ostream* out) {
    *out << value.name;
}

class PresignedRunBadWork : public ::testing::TestWithParam<BadWork> {};

TEST_P(PresignedRunBadWork, IsRefusedWhenItArrivesByNameBeforeAnythingIsHashed) {
    RunStop runStop;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path != "/work") {
            return ScriptedReply{200, "application/json", presigned_test::shareReply(0, 0, "ok")};
        }
        return ScriptedReply{
            200, "application/json",
            editedWorkReply("j1", 2, presigned_test::records(2, 6), GetParam().edit)};
    });
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    int status = -1;
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    PresignedRunOptions options = smallRun(0, false);
    options.serial = true;
    options.clock = &clock;
    std::thread run([&] { status = runPresigned(onePool(factoryFor(pool)), runStop.on(options)); });
    // The second request comes from the pipeline built after the failure's line and pause.
    const bool failed = TestSupport::waitUntil(
        [&] { return err.str().find("reconnecting in 2 s") != std::string::npos; }, 30000);
    std::size_t workInPause = 0;
    const bool rebuilt = throughReconnectPause(
        clock, [&] { workInPause = pool.requests("/work").size(); },
        [&] { return pool.requests("/work").size() >= 2; });
    runStop.request();
    run.join();
    ASSERT_TRUE(failed) << err.str();
    EXPECT_EQ(workInPause, 1u);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(status, 0);
    const std::string errors = err.str();
    ASSERT_GT(errors.size(), 10u) << errors;
    EXPECT_EQ(errors.substr(8, GetParam().line.size() + 2), "  " + GetParam().line) << errors;
    // Nothing was hashed, so nothing was answered.
    EXPECT_TRUE(pool.requests("/share").empty());
    EXPECT_NE(out.str().find("   attempts 0   shares 0 accepted"), std::string::npos) << out.str();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PresignedRunBadWork,
    ::testing::Values(BadWork{"heightMissing", [](Common::JsonValue& r) { r.erase("height"); },
                              R"(pool reply has no "height"; reconnecting in 2 s)"},
                      BadWork{"heightText", [](Common::JsonValue& r) { r.set("height", "7"); },
                              R"(pool reply "height" is not an integer; reconnecting in 2 s)"},
                      BadWork{"jobMissing", [](Common::JsonValue& r) { r.erase("job"); },
                              R"(pool reply has no "job"; reconnecting in 2 s)"},
                      BadWork{"difficultyMissing",
                              [](Common::JsonValue& r) { r.erase("difficulty"); },
                              R"(pool reply has no "difficulty"; reconnecting in 2 s)"},
                      BadWork{"difficultyReal",
                              [](Common::JsonValue& r) { r.set("difficulty", 1.0); },
                              R"(pool reply "difficulty" is not an integer; reconnecting in 2 s)"}),
    [](const ::testing::TestParamInfo<BadWork>& info) { return info.param.name; });

TEST(PresignedRun, AStopCutsAFullGroupShortAndReportsOnlyTheRecordsHashed) {
    RunStop runStop;
    constexpr int64_t kRecords = 512;
    const std::string records = presigned_test::records(kRecords, 1);
    std::atomic<int> batches{0};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path != "/work") {
            const std::size_t shares = request.body["shares"].size();
            return ScriptedReply{
                200, "application/json",
                presigned_test::shareReply(static_cast<int64_t>(shares), shares, "ok")};
        }
        // Difficulty 1: every record hashed is a share.
        const std::string job = "j" + std::to_string(++batches);
        return ScriptedReply{200, "application/json",
                             presigned_test::jsonWorkReply(job, kRecords, 1, 7, records)};
    });
    PresignedRunOptions options = smallRun(0, false);
    // One thread takes seconds over 512 records; one batch at a time.
    options.threads = 1;
    options.batch = kRecords;
    options.serial = true;
    CapturedStream out(std::cout);
    int status = -1;
    std::thread run([&] { status = runPresigned(onePool(factoryFor(pool)), runStop.on(options)); });
    const bool asked = pool.waitForRequests("/work", 1, 30000);
    // Well inside the group: the whole of it takes several times as long.
    std::this_thread::sleep_for(700ms);
    runStop.request();
    run.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(status, 0);

    // The batch is answered with the shares of the records hashed before the stop: the first
    // ones, each with its own hash, and not the rest. (Once that answer is acknowledged, the
    // one-batch pipeline may fetch another batch, which the shutdown hands back empty.)
    const std::vector<ScriptedRequest> shares = pool.requests("/share");
    ASSERT_GE(shares.size(), 1u);
    EXPECT_EQ(shares[0].body["job"].getString(), "j1");
    EXPECT_TRUE(shares[0].body["finished"].getBool());
    for (std::size_t i = 1; i < shares.size(); ++i) {
        EXPECT_EQ(shares[i].body["shares"].size(), 0u) << shares[i].body.toString();
    }
    const Common::JsonValue::Array& entries = shares[0].body["shares"].getArray();
    EXPECT_LT(entries.size(), static_cast<std::size_t>(kRecords));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(entries[i]["index"].getInteger(), static_cast<int64_t>(i));
        const Crypto::Hash hash = expectedHash(records, i);
        EXPECT_EQ(entries[i]["pow"].getString(), Common::toHex(hash.data(), hash.size())) << i;
    }
    EXPECT_NE(out.str().find("   attempts " + std::to_string(entries.size()) + "   shares "),
              std::string::npos)
        << out.str();
}

}  // namespace

namespace {

// A pool whose batches are named with its own prefix: p1, p2, ... at difficulty 1 (every
// record a share); it accepts every share body unless it is down (then it drops connections).
struct NamedPool {
    explicit NamedPool(std::string prefix)
        : prefix(std::move(prefix)),
          pool([this](const ScriptedRequest& request) { return answer(request); }) {}

    ScriptedReply answer(const ScriptedRequest& request) {
        if (down.load() || (workDown.load() && request.path == "/work")) {
            ScriptedReply reply;
            reply.dropConnection = true;
            return reply;
        }
        if (request.path == "/work" && refuseWork.load() != 0) {
            return ScriptedReply{refuseWork.load(), "application/json",
                                 "{\"error\":\"unknown worker\"}"};
        }
        if (request.path == "/share" && trickleShares.load()) {
            ScriptedReply reply{200, "application/json",
                                "{\"accepted\":0,\"pad\":\"" + std::string(600, 'p') + "\"}"};
            reply.trickle = 100ms;
            return reply;
        }
        if (request.path == "/work") {
            const std::string job = prefix + std::to_string(++batches);
            return ScriptedReply{
                200, "application/json",
                presigned_test::jsonWorkReply(job, 2, 1, 7, presigned_test::records(2, 3)), false};
        }
        const std::size_t shares = request.body["shares"].size();
        return ScriptedReply{200, "application/json",
                             presigned_test::shareReply(static_cast<int64_t>(shares), shares, "ok"),
                             false};
    }
    // Jobs of the share bodies (with shares) the pool received.
    std::vector<std::string> answeredJobs() const {
        std::vector<std::string> jobs;
        for (const ScriptedRequest& request : pool.requests("/share")) {
            if (request.body["shares"].size() > 0) {
                jobs.push_back(request.body["job"].getString());
            }
        }
        return jobs;
    }

    const std::string prefix;
    std::atomic<bool> down{false};
    std::atomic<bool> workDown{false};       // only "/work" fails
    std::atomic<int> refuseWork{0};          // the status of every "/work" reply when not 0
    std::atomic<bool> trickleShares{false};  // "/share" replies a byte per 100 ms
    std::atomic<int> batches{0};
    ScriptedPool pool;
};

TEST(PresignedRun, FailsOverToTheBackupAndReturnsWhenTheFirstPoolAnswersAgain) {
    RunStop runStop;
    NamedPool first("a");
    NamedPool second("b");
    TestSupport::LockedLog log;
    const PoolRosterSettings roster = failoverRoster(log, 1s, 1s);
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    int status = -1;
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    PresignedRunOptions options = smallRun(0, false);
    options.clock = &clock;
    std::thread run([&] {
        status = runPresigned(firstThenSecond(first.pool, second.pool),
                              withRoster(runStop.on(options), roster));
    });
    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.answeredJobs().size() >= 2; }, 30000));
    first.down.store(true);
    // However long the pool is silent in real time, it is not left while the run's clock
    // stands still; the clock then moves through the retry pauses past the 1 s outage limit.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.str().find("unavailable"), std::string::npos) << log.str();
    ASSERT_TRUE(waitMovingTheClock(
        clock, 10ms, [&] { return second.answeredJobs().size() >= 2; }, 30000))
        << log.str();
    const int firstBatchesAtReturn = first.batches.load();
    first.down.store(false);
    // The probe's batch (asked for once the 1 s probe interval has passed on the run's clock)
    // is hashed and answered at the first pool.
    const std::string probedJob = "a" + std::to_string(firstBatchesAtReturn + 1);
    EXPECT_TRUE(waitMovingTheClock(
        clock, 10ms,
        [&] {
            for (const std::string& job : first.answeredJobs()) {
                if (job == probedJob) {
                    return true;
                }
            }
            return false;
        },
        30000));
    runStop.request();
    run.join();
    EXPECT_EQ(status, 0);

    // Share bodies went only to the pool that handed out their batch.
    for (const std::string& job : first.answeredJobs()) {
        EXPECT_EQ(job[0], 'a') << job;
    }
    for (const std::string& job : second.answeredJobs()) {
        EXPECT_EQ(job[0], 'b') << job;
    }
    const std::string lines = log.str();
    EXPECT_NE(lines.find("  pool http://first unavailable ("), std::string::npos) << lines;
    EXPECT_NE(lines.find("  pool http://first answers again; mining on it\n"), std::string::npos)
        << lines;
    EXPECT_EQ(err.str().find("reconnecting in 2 s"), std::string::npos) << err.str();
}

// An unexpected failure of a pool thread (not a pool's doing) ends the run with one line naming
// the thread and status 1, instead of a pipeline rebuilt as for a pool's failure, or a crash.
TEST(PresignedRun, AnUnexpectedFailureOfAPoolThreadEndsTheRunWithItsLineAndStatus1) {
    for (const std::string target :
         {"presigned work fetcher", "presigned share submitter", "return probe"}) {
        SCOPED_TRACE(target);
        RunStop runStop;
        NamedPool first("a");
        NamedPool second("b");
        TestSupport::LockedLog log;
        PoolRosterSettings roster;
        roster.log = &log;
        std::atomic<bool> armed{false};
        std::atomic<bool> claimed{false};
        std::atomic<std::int64_t> failedAt{0};
        PresignedRunOptions options = smallRun(0, false);
        options.threadFault = [&, target](const std::string& thread) {
            // One thread of the name fails; the others of it work on.
            if (thread != target || claimed.exchange(true)) {
                return;
            }
            while (!armed.load() && !runStop.source.stopRequested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            failedAt.store(Common::steadyNow().time_since_epoch().count());
            throw std::runtime_error("injected fault");
        };
        CapturedStream out(std::cout);
        CapturedStream err(std::cerr);
        std::atomic<int> status{-1};
        std::thread run([&] {
            status = runPresigned(firstThenSecond(first.pool, second.pool),
                                  withRoster(runStop.on(options), roster));
        });
        // The rig mines and sends meanwhile (the other pipeline threads do the work).
        const bool mined =
            TestSupport::waitUntil([&] { return first.answeredJobs().size() >= 1; }, 60000);
        armed.store(true);
        const bool ended = TestSupport::waitUntil([&] { return status.load() != -1; }, 10000);
        const auto took =
            Common::steadyNow().time_since_epoch() - Common::SteadyTime::duration(failedAt.load());
        runStop.request();
        run.join();
        ASSERT_TRUE(mined);
        ASSERT_TRUE(ended) << "the run went on after the " << target << " failed";
        EXPECT_EQ(status.load(), 1);
        EXPECT_LT(took, std::chrono::seconds(3))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        const std::string lines = err.str();
        EXPECT_NE(lines.find("  " + target + " thread failed: injected fault\n"), std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("reconnecting"), std::string::npos) << lines;
    }
}

// Share bodies left unanswered at a pool the rig has left go to that pool while the rig mines on
// the backup: a pool whose "/share" answers again gets them though its "/work" still fails (so
// the rig does not go back to it).
TEST(PresignedRun, TheBodiesOfALeftPoolAreSentToItWhileTheRigMinesOnTheBackup) {
    RunStop runStop;
    NamedPool first("a");
    NamedPool second("b");
    TestSupport::LockedLog log;
    const PoolRosterSettings roster = failoverRoster(log, 1s, 1s);
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    int status = -1;
    // The run's outage limit and retry pauses go by its clock, moved on as the test waits.
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    PresignedRunOptions options = smallRun(0, false);
    options.clock = &clock;
    std::thread run([&] {
        status = runPresigned(firstThenSecond(first.pool, second.pool),
                              withRoster(runStop.on(options), roster));
    });
    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.answeredJobs().size() >= 2; }, 30000));
    first.down.store(true);
    ASSERT_TRUE(waitMovingTheClock(
        clock, 10ms, [&] { return second.answeredJobs().size() >= 2; }, 30000))
        << log.str();
    const int handedOut = first.batches.load();
    const std::size_t sharesBefore = first.pool.requests("/share").size();
    first.workDown.store(true);
    first.down.store(false);
    // The bodies kept for the first pool reach it; all are of batches it handed out before.
    const bool resent = waitMovingTheClock(
        clock, 10ms, [&] { return first.pool.requests("/share").size() > sharesBefore; }, 30000);
    runStop.request();
    run.join();
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(resent) << log.str() << err.str();
    const std::vector<ScriptedRequest> shares = first.pool.requests("/share");
    for (std::size_t i = sharesBefore; i < shares.size(); ++i) {
        const std::string job = shares[i].body["job"].getString();
        ASSERT_EQ(job[0], 'a') << job;
        EXPECT_LE(std::stoi(job.substr(1)), handedOut) << job;
    }
    EXPECT_EQ(first.batches.load(), handedOut);  // no work fetched from it again
    EXPECT_EQ(log.str().find("answers again"), std::string::npos) << log.str();
}

// A body no pool answered is never lost silently: at the end of the run the bodies still kept
// for a pool that stayed down are given up with a line, and their shares are counted dropped.
TEST(PresignedRun, TheBodiesOfALeftPoolStillUnansweredAtTheStopAreCountedDropped) {
    RunStop runStop;
    NamedPool first("a");
    NamedPool second("b");
    TestSupport::LockedLog log;
    const PoolRosterSettings roster = failoverRoster(log, 1s, 1s);
    Monitoring::MonitorSettings monitorSettings;
    monitorSettings.mode = "presigned";
    Monitoring::MinerMonitor monitor(monitorSettings);
    // The run's outage limit and retry pauses go by its clock, moved on as the test waits.
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    PresignedRunOptions options = smallRun(0, false);
    options.monitor = &monitor;
    options.clock = &clock;
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    int status = -1;
    std::thread run([&] {
        status = runPresigned(firstThenSecond(first.pool, second.pool),
                              withRoster(runStop.on(options), roster));
    });
    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.answeredJobs().size() >= 2; }, 30000));
    first.down.store(true);
    ASSERT_TRUE(waitMovingTheClock(
        clock, 10ms, [&] { return second.answeredJobs().size() >= 2; }, 30000))
        << log.str();
    const auto start = std::chrono::steady_clock::now();
    runStop.request();
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the stop bound holds
    EXPECT_EQ(status, 0);

    const std::string lines = err.str();
    const std::string head = "  share bodies given up unanswered: ";
    const std::size_t at = lines.find(head);
    ASSERT_NE(at, std::string::npos) << lines;
    unsigned long bodies = 0;
    unsigned long records = 0;
    unsigned long shares = 0;
    ASSERT_EQ(std::sscanf(lines.c_str() + at + head.size(), "%lu (%lu records, %lu shares)",
                          &bodies, &records, &shares),
              3)
        << lines;
    EXPECT_GE(bodies, 1u);
    EXPECT_EQ(records, 2 * bodies);  // two records a batch
    EXPECT_NE(lines.find(" shares) (pool http://first)\n", at), std::string::npos) << lines;
    EXPECT_EQ(MonitoringTest::sampleValue(monitor.metricsText(), "qor_miner_shares_dropped_total"),
              std::optional<double>(static_cast<double>(shares)));
}

TEST(PresignedRun, APrimaryThatRefusesEveryWorkRequestIsLeftForTheBackup) {
    for (const int status : {403, 404}) {
        SCOPED_TRACE(status);
        RunStop runStop;
        NamedPool first("a");
        first.refuseWork.store(status);
        NamedPool second("b");
        TestSupport::LockedLog log;
        const PoolRosterSettings roster = failoverRoster(log, 30s, 1h);
        CapturedStream out(std::cout);
        CapturedStream err(std::cerr);
        int runStatus = -1;
        Common::ManualClock clock;
        ManualClockGuard guard(clock);
        PresignedRunOptions options = smallRun(0, false);
        options.clock = &clock;
        const Common::SteadyTime start = clock.now();
        std::thread run([&] {
            runStatus = runPresigned(firstThenSecond(first.pool, second.pool),
                                     withRoster(runStop.on(options), roster));
        });
        // The run's clock goes through the reconnect pauses after the refused pipelines.
        EXPECT_TRUE(waitMovingTheClock(
            clock, 50ms, [&] { return !second.answeredJobs().empty(); }, 40000))
            << log.str();
        EXPECT_LT(clock.now() - start, 35s);
        runStop.request();
        run.join();
        EXPECT_EQ(runStatus, 0);
        EXPECT_NE(
            log.str().find("  pool http://first unavailable (pool HTTP " + std::to_string(status) +
                           " unknown worker); mining on backup pool http://second\n"),
            std::string::npos)
            << log.str();
    }
}

TEST(PresignedRun, ALeftPoolTricklingItsShareRepliesDoesNotHoldTheBackupsShares) {
    RunStop runStop;
    NamedPool first("a");
    first.trickleShares.store(true);
    NamedPool second("b");
    TestSupport::LockedLog log;
    const PoolRosterSettings roster = failoverRoster(log, 1s, 1h);
    // The progress floor scaled down to 1000 bytes in 2 s: the trickle brings 20.
    PoolConnectionLimits limits;
    limits.progressFloorBytes = 1000;
    limits.progressFloorWindow = 2s;
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    int status = -1;
    std::thread run([&] {
        status = runPresigned(firstThenSecond(first.pool, second.pool, limits),
                              withRoster(runStop.on(smallRun(0, false)), roster));
    });
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] { return log.str().find("mining on backup pool") != std::string::npos; }, 30000))
        << log.str();
    const auto switched = std::chrono::steady_clock::now();
    EXPECT_TRUE(TestSupport::waitUntil([&] { return second.answeredJobs().size() >= 2; }, 10000))
        << log.str();
    EXPECT_LT(std::chrono::steady_clock::now() - switched, 10s);
    runStop.request();
    run.join();
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.str().find("  pool http://first unavailable (HTTP reply too slow: under 1000 "
                             "bytes in 2 s); mining on backup pool http://second\n"),
              std::string::npos)
        << log.str();
}

TEST(PresignedRun, ADuplicateAnswerToARepeatedShareBodyCountsAsAnswered) {
    RunStop runStop;
    std::atomic<int> shareCalls{0};
    std::atomic<int> batches{0};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            return numberedWorkReply(batches, presigned_test::records(2, 9));
        }
        // The first body reaches the pool but its answer is lost; the pool knows it when it
        // comes again.
        const int call = ++shareCalls;
        if (call == 1) {
            ScriptedReply lost;
            lost.dropConnection = true;
            return lost;
        }
        if (call == 2) {
            return ScriptedReply{200, "application/json",
                                 R"({"accepted":0,"results":[],"status":"duplicate"})", false};
        }
        return ScriptedReply{200, "application/json", presigned_test::shareReply(2, 2, "ok"),
                             false};
    });
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    PresignedRunOptions options = smallRun(3, false);
    options.serial = true;
    const int status = runPresigned(onePool(factoryFor(pool)), runStop.on(options));
    EXPECT_EQ(status, 0);
    // Three batches answered, with no failure: the duplicate adds nothing, the others 2 each.
    EXPECT_EQ(pool.requests("/share").size(), 4u);
    EXPECT_NE(out.str().find("shares 4 accepted / 0 rejected / 0 stale"), std::string::npos)
        << out.str();
    EXPECT_EQ(err.str().find("reconnecting in 2 s"), std::string::npos) << err.str();
}

}  // namespace

namespace {

TEST(PresignedRun, WhileTheBackupFailsTooThePrimaryIsTakenBackAtTheBackupsRetry) {
    RunStop runStop;
    NamedPool first("a");
    NamedPool second("b");
    TestSupport::LockedLog log;
    // No probe would come in the test's time but for the backup's own failures.
    const PoolRosterSettings roster = failoverRoster(log, 1s, 1h);
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    int status = -1;
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    PresignedRunOptions options = smallRun(0, false);
    options.clock = &clock;
    std::thread run([&] {
        status = runPresigned(firstThenSecond(first.pool, second.pool),
                              withRoster(runStop.on(options), roster));
    });
    auto returned = [&] {
        return log.str().find("  pool http://first answers again; mining on it\n") !=
               std::string::npos;
    };
    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.answeredJobs().size() >= 2; }, 30000));
    first.down.store(true);
    // The clock moves through the retry pauses until the first pool's silence has lasted 1 s.
    ASSERT_TRUE(waitMovingTheClock(
        clock, 10ms, [&] { return second.answeredJobs().size() >= 2; }, 30000))
        << log.str();
    first.down.store(false);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(returned()) << log.str();

    // The backup fails: its first retry brings the probe that finds the first pool back, with
    // no time passing on the run's clock (no pause, no probe interval waited for).
    const auto failedAt = std::chrono::steady_clock::now();
    const Common::SteadyTime failedOnTheClock = clock.now();
    second.down.store(true);
    const bool back = TestSupport::waitUntil(returned, 30000);
    const auto took = std::chrono::steady_clock::now() - failedAt;
    EXPECT_EQ(clock.now(), failedOnTheClock);
    const auto stopAt = std::chrono::steady_clock::now();
    runStop.request();
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
    ASSERT_TRUE(back) << log.str();
    EXPECT_LE(took, 5s) << log.str();
    EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

// runPresigned over `pools` on a thread of its own; stop() (at the latest the destructor)
// requests the run's stop and joins it.
class BackgroundPresignedRun {
  public:
    BackgroundPresignedRun(std::vector<RosterPool> pools, PresignedRunOptions runOptions,
                           PoolRosterSettings roster)
        : options(withRoster(std::move(runOptions), roster)), runStop(options.stop) {
        thread = std::thread([this, pools = std::move(pools)]() mutable {
            status = runPresigned(std::move(pools), options);
        });
    }
    ~BackgroundPresignedRun() { stop(); }
    // How long the run took to end once stopped.
    std::chrono::nanoseconds stop() {
        const auto start = std::chrono::steady_clock::now();
        runStop.requestStop();
        if (thread.joinable()) {
            thread.join();
        }
        return std::chrono::steady_clock::now() - start;
    }

    std::atomic<int> status{-1};

  private:
    const PresignedRunOptions options;
    Common::StopSource runStop;  // shares the options' stop
    std::thread thread;
};

// A pool that hands out work all along ("a1", "a2", ... of two records at difficulty 1, every
// record a share) but answers no "/share" until it takes shares: 503, first held open when
// `hold` (the rig's silence limit cuts it then).
struct ShareBlockedPool {
    explicit ShareBlockedPool(bool holdShares)
        : hold(holdShares),
          pool([this](const ScriptedRequest& request) { return answer(request); }) {}

    ScriptedReply answer(const ScriptedRequest& request) {
        if (request.path == "/work") {
            const std::string job = "a" + std::to_string(++batches);
            return ScriptedReply{
                200, "application/json",
                presigned_test::jsonWorkReply(job, 2, 1, 7, presigned_test::records(2, 3)), false};
        }
        const std::size_t shares = request.body["shares"].size();
        if (takesShares.load()) {
            if (shares > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                answered.push_back(request.body["job"].getString());
            }
            return ScriptedReply{
                200, "application/json",
                presigned_test::shareReply(static_cast<int64_t>(shares), shares, "ok"), false};
        }
        ScriptedReply reply;
        reply.hold = hold.load();
        reply.status = 503;
        reply.body = R"({"error":"busy"})";
        return reply;
    }
    // Jobs of the share bodies (with shares) the pool received, and of those it answered.
    std::vector<std::string> sentJobs() const {
        std::vector<std::string> jobs;
        for (const ScriptedRequest& request : pool.requests("/share")) {
            const std::string job = request.body["job"].getString();
            if (request.body["shares"].size() > 0 &&
                std::find(jobs.begin(), jobs.end(), job) == jobs.end()) {
                jobs.push_back(job);
            }
        }
        return jobs;
    }
    std::vector<std::string> answeredJobs() {
        std::lock_guard<std::mutex> lock(mutex);
        return answered;
    }

    std::atomic<bool> hold;
    std::atomic<bool> takesShares{false};
    std::atomic<int> batches{0};
    std::mutex mutex;
    std::vector<std::string> answered;
    ScriptedPool pool;
};

bool firstPoolLeft(const TestSupport::LockedLog& log) {
    return log.str().find("  pool http://first unavailable (") != std::string::npos;
}

bool firstPoolReturned(const TestSupport::LockedLog& log) {
    return log.str().find("  pool http://first answers again; mining on it\n") != std::string::npos;
}

// A pool left while its "/work" still answered (its shares got no answer) is taken back only
// once it answers one of its kept share bodies, which the return probe sends; until then its
// work answering is no reason to go back.
TEST(PresignedRun, APoolLeftForItsSharesComesBackOnlyOnceItTakesAShareBodyAgain) {
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "503");
        ShareBlockedPool first(hold);
        NamedPool second("b");
        TestSupport::LockedLog log;
        const auto probeInterval = 2s;
        const PoolRosterSettings roster = failoverRoster(log, 1s, probeInterval);
        PoolConnectionLimits limits;
        limits.silenceTimeout = 300ms;
        CapturedStream out(std::cout);
        CapturedStream err(std::cerr);
        // The run's rules go by its clock, which the test moves at twice the real pace; the
        // connection's silence limit is real time.
        Common::ManualClock clock;
        ManualClockGuard guard(clock);
        PresignedRunOptions options = smallRun(0, false);
        options.clock = &clock;
        BackgroundPresignedRun run(firstThenSecond(first.pool, second.pool, limits), options,
                                   roster);
        auto moving = [&](const std::function<bool()>& done, int timeoutMs) {
            return waitMovingTheClock(clock, 10ms, done, timeoutMs);
        };
        ASSERT_TRUE(
            moving([&] { return firstPoolLeft(log) && second.answeredJobs().size() >= 2; }, 60000))
            << log.str();
        const std::size_t firstWork = first.pool.requests("/work").size();
        const std::size_t firstShares = first.pool.requests("/share").size();

        // Probe after probe finds "/share" still not answering: the rig stays on the backup, and
        // the first pool is not even asked for work.
        const Common::SteadyTime probesFrom = clock.now();
        moving([&] { return clock.now() - probesFrom >= 3 * probeInterval; }, 30000);
        EXPECT_FALSE(firstPoolReturned(log)) << log.str();
        EXPECT_EQ(first.pool.requests("/work").size(), firstWork);
        EXPECT_GT(first.pool.requests("/share").size(), firstShares);

        // It takes shares again: the rig is back within one probe interval, mining its work.
        const int batchesBefore = first.batches.load();
        const auto fixedAt = std::chrono::steady_clock::now();
        first.takesShares.store(true);
        ASSERT_TRUE(moving([&] { return firstPoolReturned(log); }, 30000)) << log.str();
        EXPECT_LE(std::chrono::steady_clock::now() - fixedAt, probeInterval + 2500ms) << log.str();
        ASSERT_TRUE(moving(
            [&] {
                for (const std::string& job : first.answeredJobs()) {
                    if (std::stoi(job.substr(1)) > batchesBefore) {
                        return true;
                    }
                }
                return false;
            },
            30000))
            << log.str();
        // Every body it was sent before is answered in the end: none was lost between the
        // probe and the pipeline sending the left pool's bodies.
        ASSERT_TRUE(moving(
            [&] {
                const std::vector<std::string> answered = first.answeredJobs();
                for (const std::string& job : first.sentJobs()) {
                    if (std::find(answered.begin(), answered.end(), job) == answered.end()) {
                        return false;
                    }
                }
                return true;
            },
            30000))
            << log.str();
        const auto took = run.stop();
        EXPECT_EQ(run.status.load(), 0);
        EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
        // Left once, back once, nothing given up.
        const std::string lines = log.str();
        EXPECT_EQ(lines.find("unavailable", lines.find("unavailable") + 1), std::string::npos)
            << lines;
        EXPECT_EQ(err.str().find("given up"), std::string::npos) << err.str();
    }
}

// A stop while the return probe's share body is held at the left pool ends the run within 3 s,
// and that body is counted with the others given up.
TEST(PresignedRun, StopWhileAReturnProbeHoldsAShareBodyAtTheLeftPool) {
    ShareBlockedPool first(false);
    NamedPool second("b");
    TestSupport::LockedLog log;
    const PoolRosterSettings roster = failoverRoster(log, 1s, 1s);
    Monitoring::MonitorSettings monitorSettings;
    monitorSettings.mode = "presigned";
    Monitoring::MinerMonitor monitor(monitorSettings);
    PresignedRunOptions options = smallRun(0, false);
    options.monitor = &monitor;
    CapturedStream out(std::cout);
    CapturedStream err(std::cerr);
    BackgroundPresignedRun run(firstThenSecond(first.pool, second.pool), options, roster);
    // Once the backup answers, the first pool's own pipeline is gone.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return firstPoolLeft(log) && second.answeredJobs().size() >= 1; }, 60000))
        << log.str();
    first.hold.store(true);
    // One submit thread sends a left pool's bodies: a second held request is the probe's.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.pool.heldOpen() >= 2; }, 30000))
        << log.str();
    const auto took = run.stop();
    EXPECT_EQ(run.status.load(), 0);
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    EXPECT_FALSE(firstPoolReturned(log)) << log.str();

    // Every body the first pool was sent is given up and its shares counted dropped.
    const std::string lines = err.str();
    const std::string head = "  share bodies given up unanswered: ";
    const std::size_t at = lines.find(head);
    ASSERT_NE(at, std::string::npos) << lines;
    unsigned long bodies = 0;
    unsigned long records = 0;
    unsigned long shares = 0;
    ASSERT_EQ(std::sscanf(lines.c_str() + at + head.size(), "%lu (%lu records, %lu shares)",
                          &bodies, &records, &shares),
              3)
        << lines;
    EXPECT_GE(bodies, std::max<std::size_t>(first.sentJobs().size(), 2)) << lines;
    EXPECT_EQ(shares, 2 * bodies) << lines;  // every record a share
    EXPECT_NE(lines.find(" shares) (pool http://first)\n", at), std::string::npos) << lines;
    EXPECT_EQ(MonitoringTest::sampleValue(monitor.metricsText(), "qor_miner_shares_dropped_total"),
              std::optional<double>(static_cast<double>(shares)));
}

}  // namespace
