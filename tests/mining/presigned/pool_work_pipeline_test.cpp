/*
 * Tests PoolWorkPipeline, whose fetch threads request batches of presigned work from a pool's
 * "/work" path and queue them. The run takes whole batches with takeWork and queues share bodies
 * with queueSubmission, and submit threads post those bodies to "/share" and publish the replies
 * through takeResult. Each case scripts a local ScriptedPool whose handler can hold, fail or drop
 * replies, then checks the requests the pool saw. The cases cover thread counts and the in-flight
 * limit, retries and pauses, failures that stop the pipeline, release of untaken batches on
 * shutdown, bodies carried to a later pipeline, and bodies taken out by a probe. The polling
 * helpers sleep on waitForChange between checks.
 */
#include "mining/presigned/pool_work_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "pool/packed_work.h"
#include "pool/pool_connection.h"
#include "pool/pool_messages.h"
#include "presigned_replies.h"
#include "tests/support/count_occurrences.h"
#include "tests/support/manual_clock_guard.h"
#include "tests/support/one_pool.h"
#include "tests/support/scripted_pool.h"
#include "tests/support/wait_until.h"

using namespace Mining;
using namespace TestSupport;
using namespace Tavrin;

namespace {

using namespace std::chrono_literals;

// Holds handlers back until the test opens it.
class Gate {
  public:
    // The predicate makes a wait that starts after open() return at once and absorbs spurious
    // wake-ups. Pool handler threads block here with their request unanswered.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return opened; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

ConnectionFactory factoryFor(const ScriptedPool& pool) {
    // Points a connection factory at the scripted pool's port; the other endpoint fields stay
    // false or empty.
    return makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", pool.port(), ""});
}

// The roster of a pipeline against a single pool, as a presigned run sets it: an answered
// "/share" counts as the pool answering; its lines go to `log` (standard error when null).
PoolRosterSettings onePoolRoster(std::ostream* log = nullptr) {
    PoolRosterSettings settings;
    settings.shareAnswersCount = true;
    settings.log = log;
    return settings;
}

Common::JsonValue baseRequest(uint32_t count) {
    return buildPresignedBaseRequest(count, "QOR-test-address", "rig1");
}

// A pool that hands out `count`-record batches named j1, j2, ... and accepts every share body.
struct Numbering {
    // The counter is atomic because several fetch threads can ask at once. Each call takes the
    // next number, so the first batch handed out is j1.
    std::atomic<int> next{0};
    std::string job() { return "j" + std::to_string(++next); }
};

ScriptedReply workReply(const std::string& job, int64_t count, bool packed = false) {
    ScriptedReply reply;
    // The records come from presigned_test::records with the argument 7, which the retry case uses
    // again to compare a batch's records.
    const std::string records = presigned_test::records(static_cast<std::size_t>(count), 7);
    // The packed form sets the packed content type and body. The take-work table runs both forms
    // and expects the same batches from each.
    if (packed) {
        reply.contentType = kPackedWorkContentType;
        reply.body = presigned_test::packedWorkReply(job, count, 1000, 42, records);
    } else {
        reply.body = presigned_test::jsonWorkReply(job, count, 1000, 42, records);
    }
    return reply;
}

ScriptedReply okShareReply() {
    return {200, "application/json", presigned_test::shareReply(0, 0, "ok"), false};
}

// Takes work until `count` batches were collected (or two seconds passed).
std::vector<FetchedBatch> takeBatches(PoolWorkPipeline& pipeline, std::size_t count) {
    std::vector<FetchedBatch> all;
    std::vector<FetchedBatch> taken;
    // The loop gives up five seconds after the call, and the caller's size check then reports any
    // shortfall.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        // On true, takeWork has put a fresh group in taken, which is moved out because the next
        // call reuses the vector. On false, the helper sleeps until the pipeline signals a change
        // or 50 ms pass.
        if (pipeline.takeWork(taken, 512)) {
            for (FetchedBatch& batch : taken) {
                all.push_back(std::move(batch));
            }
        } else {
            pipeline.waitForChange(50ms);
        }
    }
    return all;
}

ShareSubmission emptyShareBody(const FetchedBatch& batch) {
    ShareSubmission submission;
    submission.body = buildPresignedShareRequest(batch.reply["job"], {});
    submission.recordCount = 1;
    return submission;
}

// Returns how many results arrived within five seconds, so callers compare the count instead of
// failing inside. Each result is consumed by takeResult and is not seen again.
std::size_t waitForResults(PoolWorkPipeline& pipeline, std::size_t count) {
    std::size_t results = 0;
    ShareResult result;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (results < count && std::chrono::steady_clock::now() < deadline) {
        if (pipeline.takeResult(result)) {
            ++results;
        } else {
            pipeline.waitForChange(50ms);
        }
    }
    return results;
}

bool waitForQueued(PoolWorkPipeline& pipeline, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // queuedBatches counts fetched batches not yet taken, so this waits for the fetch threads to
    // fill the queue.
    while (pipeline.queuedBatches() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        pipeline.waitForChange(20ms);
    }
    return true;
}

// The first failure stored by the pipeline, as takeWork rethrows it ("" when none within 5 s).
std::string failureOf(PoolWorkPipeline& pipeline) {
    std::vector<FetchedBatch> taken;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            // No room: nothing is taken, but a stored failure is thrown.
            pipeline.takeWork(taken, 0);
        } catch (const std::exception& error) {
            return error.what();
        }
        pipeline.waitForChange(20ms);
    }
    // An empty string stands for "no failure", which the outage case uses to check that the
    // pipeline is still healthy.
    return "";
}

// One row of the thread-count table: the constructor's serial and prefetch arguments, then the
// thread counts and in-flight limit the pipeline must report for them.
struct ThreadCase {
    bool serial;
    unsigned prefetch;
    unsigned fetchThreads;
    unsigned submitThreads;
    unsigned maxInFlight;
};

// Names a parameter in test output by its mode and prefetch, for example "prefetch 15".
void PrintTo(const ThreadCase& value, std::ostream* out) {
    *out << (value.serial ? "serial" : "prefetch ") << value.prefetch;
}

class PipelineThreadCounts : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(PipelineThreadCounts, FetchesAheadUpToTheInFlightLimitAndPostsInParallel) {
    const ThreadCase& c = GetParam();
    Gate workGate;
    Gate shareGate;
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            workGate.wait();
            return workReply(numbering.job(), 1);
        }
        shareGate.wait();
        return okShareReply();
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    // Pool index 0 and batch limit 0. The case later fetches past its in-flight limit, so 0 sets
    // no limit on batches.
    auto pipeline =
        std::make_unique<PoolWorkPipeline>(roster, 0, baseRequest(1), 0, c.serial, c.prefetch);
    EXPECT_EQ(pipeline->fetchThreadCount(), c.fetchThreads);
    EXPECT_EQ(pipeline->submitThreadCount(), c.submitThreads);
    EXPECT_EQ(pipeline->inFlightLimit(), c.maxInFlight);

    // Every fetch thread asks at once; nobody asks twice while its reply is held back.
    ASSERT_TRUE(pool.waitForRequests("/work", c.fetchThreads, 5000));
    // The pause gives a thread that asks twice time to show up before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pool.requests("/work").size(), c.fetchThreads);
    EXPECT_EQ(pool.peakConcurrent("/work"), c.fetchThreads);

    // Answered, the fetch threads fill the in-flight limit and then wait for share replies.
    workGate.open();
    // Each batch keeps its slot until its share body is answered, so the fetch threads stop at
    // maxInFlight requests.
    ASSERT_TRUE(pool.waitForRequests("/work", c.maxInFlight, 5000));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.requests("/work").size(), c.maxInFlight);

    std::vector<FetchedBatch> batches = takeBatches(*pipeline, c.maxInFlight);
    ASSERT_EQ(batches.size(), c.maxInFlight);
    for (const FetchedBatch& batch : batches) {
        // Queueing a body for every batch lets all submit threads post at once, each held at
        // shareGate.
        pipeline->queueSubmission(emptyShareBody(batch));
    }
    ASSERT_TRUE(pool.waitForRequests("/share", c.submitThreads, 5000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pool.peakConcurrent("/share"), c.submitThreads);
    EXPECT_EQ(pool.requests("/work").size(), c.maxInFlight) << "a slot freed before a reply";

    // Each answered share body frees one slot for a new request.
    shareGate.open();
    // Once the gate opens, every body is answered and each frees its slot, so exactly maxInFlight
    // more requests follow.
    EXPECT_EQ(waitForResults(*pipeline, c.maxInFlight), c.maxInFlight);
    EXPECT_TRUE(pool.waitForRequests("/work", 2 * c.maxInFlight, 5000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pool.requests("/work").size(), 2 * c.maxInFlight);
    // The pipeline is destroyed here with both gates open, so any request its shutdown makes is
    // answered rather than held.
    pipeline.reset();
}

// Serial mode gives one thread each way and one batch in flight. Otherwise the rows expect as many
// fetch threads as prefetch, at most 4 submit threads, and an in-flight limit of prefetch + 1
// capped at 16. For example, prefetch 15 gives 15, 4 and 16, and prefetch 16 gives 16, 4 and 16.
INSTANTIATE_TEST_SUITE_P(
    Table, PipelineThreadCounts,
    ::testing::Values(ThreadCase{true, 2, 1, 1, 1}, ThreadCase{false, 1, 1, 1, 2},
                      ThreadCase{false, 2, 2, 2, 3}, ThreadCase{false, 3, 3, 3, 4},
                      ThreadCase{false, 4, 4, 4, 5}, ThreadCase{false, 15, 15, 4, 16},
                      ThreadCase{false, 16, 16, 4, 16}));

TEST(PoolWorkPipeline, NoThreadsWithoutPrefetch) {
    ScriptedPool pool([](const ScriptedRequest&) { return okShareReply(); });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    // Prefetch 0 in non-serial mode starts no threads, so the pool never sees a "/work" request.
    PoolWorkPipeline pipeline(roster, 0, baseRequest(1), 0, false, 0);
    EXPECT_EQ(pipeline.fetchThreadCount(), 0u);
    EXPECT_EQ(pipeline.submitThreadCount(), 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(pool.requests("/work").empty());
}

TEST(PoolWorkPipeline, BatchLimitBoundsTheRequestsOfThePipeline) {
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        return request.path == "/work" ? workReply(numbering.job(), 1) : okShareReply();
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    // Batch limit 3 with prefetch 4: the pipeline fetches three batches, and the test answers each
    // one.
    PoolWorkPipeline pipeline(roster, 0, baseRequest(1), 3, false, 4);
    std::vector<FetchedBatch> batches = takeBatches(pipeline, 3);
    ASSERT_EQ(batches.size(), 3u);
    for (const FetchedBatch& batch : batches) {
        pipeline.queueSubmission(emptyShareBody(batch));
    }
    EXPECT_EQ(waitForResults(pipeline, 3), 3u);
    // The in-flight limit (5) would allow more; the batch limit does not.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pool.requests("/work").size(), 3u);
    // No fourth batch was fetched, so nothing is left waiting to be taken.
    EXPECT_EQ(pipeline.queuedBatches(), 0u);
}

struct TransportFault {
    const char* name;
    ScriptedReply reply;
};

void PrintTo(const TransportFault& value, std::ostream* out) {
    *out << value.name;
}

class PipelineWorkRetry : public ::testing::TestWithParam<TransportFault> {};

TEST_P(PipelineWorkRetry, RepeatsTheIdenticalRequestAfterAPause) {
    std::atomic<int> workCalls{0};
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path != "/work") {
            return okShareReply();
        }
        // Only the first "/work" gets the fault; every later request gets a real two-record batch.
        if (++workCalls == 1) {
            return GetParam().reply;
        }
        return workReply(numbering.job(), 2);
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    PoolWorkPipeline pipeline(roster, 0, baseRequest(2), 0, true, 2);

    std::vector<FetchedBatch> batches = takeBatches(pipeline, 1);
    ASSERT_EQ(batches.size(), 1u);
    // The batch holds the decoded records, and its reply no longer carries the "work" field they
    // came from.
    EXPECT_EQ(batches[0].records, presigned_test::records(2, 7));
    EXPECT_FALSE(batches[0].reply.contains("work"));
    EXPECT_EQ(batches[0].reply["job"].getString(), "j1");

    const std::vector<ScriptedRequest> work = pool.requests("/work");
    ASSERT_EQ(work.size(), 2u);
    EXPECT_EQ(work[0].body.toString(), work[1].body.toString());
    EXPECT_EQ(work[0].body["request_id"].getString(), work[1].body["request_id"].getString());
    // receivedAt is in nanoseconds, so the repeat must arrive at least 250 ms after the first
    // request.
    EXPECT_GE(work[1].receivedAt - work[0].receivedAt, 250'000'000);

    // The next batch is a new request with an identifier of its own.
    pipeline.queueSubmission(emptyShareBody(batches[0]));
    ASSERT_TRUE(pool.waitForRequests("/work", 3, 5000));
    EXPECT_NE(pool.requests("/work")[2].body["request_id"].getString(),
              work[0].body["request_id"].getString());
}

// The three faults the pipeline retries: a dropped connection, an HTTP 503 and an HTTP 429.
INSTANTIATE_TEST_SUITE_P(
    Faults, PipelineWorkRetry,
    ::testing::Values(TransportFault{"dropped", {200, "application/json", "", true}},
                      TransportFault{"busy",
                                     {503, "application/json", "{\"error\":\"busy\"}", false}},
                      TransportFault{"throttled", {429, "application/json", "{}", false}}),
    [](const ::testing::TestParamInfo<TransportFault>& info) { return info.param.name; });

struct FetchFault {
    const char* name;
    std::string body;
    int status;
    std::string message;
};

void PrintTo(const FetchFault& value, std::ostream* out) {
    *out << value.name;
}

class PipelineFetchFailure : public ::testing::TestWithParam<FetchFault> {};

TEST_P(PipelineFetchFailure, FailsThePipelineWithoutRetrying) {
    const FetchFault& fault = GetParam();
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path != "/work") {
            return okShareReply();
        }
        // The same fault answers every "/work", so any retry would be counted in the request list.
        return ScriptedReply{fault.status, "application/json", fault.body, false};
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    // Serial with prefetch 2 means one fetch thread, so a retry would appear as a second "/work".
    PoolWorkPipeline pipeline(roster, 0, baseRequest(2), 0, true, 2);
    EXPECT_EQ(failureOf(pipeline), fault.message);
    std::this_thread::sleep_for(300ms);
    // After 300 ms the pool still holds only the first request: a malformed or refused reply is
    // not retried.
    EXPECT_EQ(pool.requests("/work").size(), 1u);
    // The failure stays until the pipeline is destroyed.
    std::vector<FetchedBatch> taken;
    EXPECT_THROW(pipeline.takeWork(taken, 512), std::runtime_error);
}

// Two valid records encoded once, so that in each case only the field that fault changes makes the
// reply wrong.
const std::string kTwoRecordsBase64 = presigned_test::base64Encode(presigned_test::records(2, 7));

// A wrong protocol and a count mismatch share one message, bad records give another, and a missing
// field, a non-integer field or an HTTP 400 each name their cause.
INSTANTIATE_TEST_SUITE_P(
    Faults, PipelineFetchFailure,
    ::testing::Values(
        FetchFault{"wrongProtocol",
                   "{\"count\":2,\"difficulty\":5,\"height\":1,\"job\":\"a\",\"protocol\":\"qor-"
                   "localsign-v3\",\"work\":\"" +
                       kTwoRecordsBase64 + "\"}",
                   200, "unexpected pool work"},
        FetchFault{"countMismatch",
                   "{\"count\":3,\"difficulty\":5,\"height\":1,\"job\":\"a\",\"protocol\":\"qor-"
                   "presigned-v2\",\"work\":\"" +
                       kTwoRecordsBase64 + "\"}",
                   200, "unexpected pool work"},
        FetchFault{"shortRecords",
                   "{\"count\":2,\"difficulty\":5,\"height\":1,\"job\":\"a\",\"protocol\":\"qor-"
                   "presigned-v2\",\"work\":\"AAAA\"}",
                   200, "invalid work records"},
        FetchFault{"heightMissing",
                   "{\"count\":2,\"difficulty\":5,\"job\":\"a\",\"protocol\":\"qor-"
                   "presigned-v2\",\"work\":\"" +
                       kTwoRecordsBase64 + "\"}",
                   200, "pool reply has no \"height\""},
        FetchFault{"difficultyText",
                   "{\"count\":2,\"difficulty\":\"5\",\"height\":1,\"job\":\"a\",\"protocol\":"
                   "\"qor-presigned-v2\",\"work\":\"" +
                       kTwoRecordsBase64 + "\"}",
                   200, "pool reply \"difficulty\" is not an integer"},
        FetchFault{"badRequest", "{\"error\":\"no such worker\"}", 400,
                   "pool HTTP 400 no such worker"}),
    [](const ::testing::TestParamInfo<FetchFault>& info) { return info.param.name; });

struct ShareFault {
    const char* name;
    ScriptedReply reply;
    std::string message;  // empty: any transport message
};

void PrintTo(const ShareFault& value, std::ostream* out) {
    *out << value.name;
}

class PipelineShareFailure : public ::testing::TestWithParam<ShareFault> {};

TEST_P(PipelineShareFailure, ARefusalFailsThePipelineAndTakeWorkThrowsIt) {
    const ShareFault& fault = GetParam();
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        return request.path == "/work" ? workReply(numbering.job(), 1) : fault.reply;
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    PoolWorkPipeline pipeline(roster, 0, baseRequest(1), 0, true, 2);
    std::vector<FetchedBatch> batches = takeBatches(pipeline, 1);
    ASSERT_EQ(batches.size(), 1u);
    pipeline.queueSubmission(emptyShareBody(batches[0]));

    // A fault with an empty message only requires that some failure is stored.
    const std::string failure = failureOf(pipeline);
    if (fault.message.empty()) {
        EXPECT_FALSE(failure.empty());
    } else {
        EXPECT_EQ(failure, fault.message);
    }
    // A refused body is not sent again, and the stopped fetch thread asks for nothing more.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pool.requests("/share").size(), 1u);
    EXPECT_EQ(pool.requests("/work").size(), 1u);
    ShareResult result;
    // A refused body produces no result for the run to take.
    EXPECT_FALSE(pipeline.takeResult(result));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PipelineShareFailure,
    ::testing::Values(ShareFault{"rejected",
                                 {400, "application/json", "{\"error\":\"bad share\"}", false},
                                 "pool HTTP 400 bad share"}),
    [](const ::testing::TestParamInfo<ShareFault>& info) { return info.param.name; });

// A body already past its age when a submitter comes to it fails the pipeline with a reason, not
// with an empty one after "not answered in time: ".
TEST(PoolWorkPipeline, ABodyPastItsAgeBeforeAnyAttemptFailsWithAReason) {
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        return request.path == "/work"
                   ? workReply(numbering.job(), 1)
                   : ScriptedReply{200, "application/json", "{\"status\":\"ok\"}", false};
    });
    PoolWorkPipelineSettings settings;
    // An age limit of zero puts every body past its limit before a submit thread reaches it.
    settings.maxShareAge = std::chrono::seconds(0);
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster(settings.log));
    PoolWorkPipeline pipeline(roster, 0, baseRequest(1), 0, true, 2, settings);
    std::vector<FetchedBatch> batches = takeBatches(pipeline, 1);
    ASSERT_EQ(batches.size(), 1u);
    pipeline.queueSubmission(emptyShareBody(batches[0]));
    EXPECT_EQ(failureOf(pipeline),
              "share body not sent: it waited past its age limit (0 s) before it could be sent");
    // The body was failed without ever being posted.
    EXPECT_EQ(pool.requests("/share").size(), 0u);
}

// An outage on "/share" costs no batch: the same body goes out again after a pause, the pipeline
// keeps working, and the answer reaches the run marked as an answer to a repeated request.
class PipelineShareOutage : public ::testing::TestWithParam<ShareFault> {};

TEST_P(PipelineShareOutage, SendsTheSameBodyAgainUntilAnswered) {
    const ShareFault& fault = GetParam();
    Numbering numbering;
    std::atomic<int> shareCalls{0};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            return workReply(numbering.job(), 1);
        }
        // The first two "/share" requests get the fault, and the third is answered.
        return ++shareCalls <= 2 ? fault.reply : okShareReply();
    });
    PoolWorkPipelineSettings settings;
    // Pauses start at 20 ms and double to at most 80 ms, which keeps the two retries fast.
    settings.shareBackoff = RetryBackoffSettings{20ms, 80ms, 10s};
    std::ostringstream log;
    settings.log = &log;
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster(settings.log));
    // Batch limit 1, so this single batch is all the pipeline asks for.
    PoolWorkPipeline pipeline(roster, 0, baseRequest(1), 1, true, 2, settings);
    std::vector<FetchedBatch> batches = takeBatches(pipeline, 1);
    ASSERT_EQ(batches.size(), 1u);
    pipeline.queueSubmission(emptyShareBody(batches[0]));

    ShareResult result;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            pipeline.waitForChange(20ms);
            return pipeline.takeResult(result);
        },
        5000));
    // resent marks that the reply answered a repeated body.
    EXPECT_TRUE(result.resent);
    EXPECT_EQ(result.reply["status"].getString(), "ok");
    // The outage stored no failure: failureOf waits its full five seconds and returns the empty
    // string.
    EXPECT_EQ(failureOf(pipeline), "");
    const std::vector<ScriptedRequest> shares = pool.requests("/share");
    // Two faulted attempts and one answered one make three posts of the same body.
    ASSERT_EQ(shares.size(), 3u);
    for (const ScriptedRequest& share : shares) {
        EXPECT_EQ(share.body.toString(), shares[0].body.toString());
    }
    // The first failure of the run prints its line.
    EXPECT_EQ(TestSupport::countOccurrences(log.str(), "; reconnecting\n"), 1u) << log.str();
}

// A 503, a dropped connection and an unreadable 200 reply each count as no answer and are retried.
INSTANTIATE_TEST_SUITE_P(
    Faults, PipelineShareOutage,
    ::testing::Values(ShareFault{"busy",
                                 {503, "application/json", "{\"error\":\"busy\"}", false},
                                 "pool HTTP 503 busy"},
                      ShareFault{"dropped", {200, "application/json", "", true}, ""},
                      // A reply that cannot be read is no answer either.
                      ShareFault{"notJson", {200, "application/json", "oops", false}, ""}),
    [](const ::testing::TestParamInfo<ShareFault>& info) { return info.param.name; });

TEST(PoolWorkPipeline, ShutdownReleasesEveryUnhashedBatch) {
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        return request.path == "/work" ? workReply(numbering.job(), 1) : okShareReply();
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    // Batch limit 2 and prefetch 2: both batches are fetched and left untaken.
    auto pipeline = std::make_unique<PoolWorkPipeline>(roster, 0, baseRequest(1), 2, false, 2);
    ASSERT_TRUE(waitForQueued(*pipeline, 2));
    EXPECT_TRUE(pool.requests("/share").empty());
    // Destroying the pipeline answers each untaken batch with a finished body that has no shares.
    pipeline.reset();

    const std::vector<ScriptedRequest> shares = pool.requests("/share");
    ASSERT_EQ(shares.size(), 2u);
    std::set<std::string> bodies;
    for (const ScriptedRequest& share : shares) {
        bodies.insert(share.body.toString());
    }
    // The expected bodies are a set because the two fetch threads may finish in either order.
    EXPECT_EQ(bodies, (std::set<std::string>{"{\"finished\":true,\"job\":\"j1\",\"shares\":[]}",
                                             "{\"finished\":true,\"job\":\"j2\",\"shares\":[]}"}));
}

TEST(PoolWorkPipeline, AFailedPipelineStillSendsLateShareBodiesAndReleases) {
    Numbering numbering;
    std::atomic<int> shareCalls{0};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            return workReply(numbering.job(), 1);
        }
        if (++shareCalls == 1) {
            return ScriptedReply{400, "application/json", R"({"error":"bad share"})", false};
        }
        return okShareReply();
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    // Three batches from two fetch threads. The run takes one batch at a time, so exactly one
    // stays queued.
    auto pipeline = std::make_unique<PoolWorkPipeline>(roster, 0, baseRequest(1), 3, false, 2);
    ASSERT_TRUE(waitForQueued(*pipeline, 3));
    std::vector<FetchedBatch> first;
    std::vector<FetchedBatch> second;
    ASSERT_TRUE(pipeline->takeWork(first, 1));
    ASSERT_TRUE(pipeline->takeWork(second, 1));
    const auto withOneShare = [](const FetchedBatch& batch) {
        ShareSubmission submission = emptyShareBody(batch);
        submission.body =
            buildPresignedShareRequest(batch.reply["job"], {{0, std::string(64, 'a')}});
        // shareCount 1 matches the single share placed in the body.
        submission.shareCount = 1;
        return submission;
    };

    // The pool refuses the first share body: the pipeline fails...
    pipeline->queueSubmission(withOneShare(first[0]));
    EXPECT_EQ(failureOf(*pipeline), "pool HTTP 400 bad share");
    // ...but a body the run queues afterwards still goes out, and so does the release of the
    // batch that was never taken.
    pipeline->queueSubmission(withOneShare(second[0]));
    pipeline.reset();

    // The two fetch threads may queue the three batches in any order, so the bodies are named
    // after the batches actually taken; the one left in the queue is the one released.
    const std::string firstJob = first[0].reply["job"].getString();
    const std::string secondJob = second[0].reply["job"].getString();
    std::set<std::string> released = {"j1", "j2", "j3"};
    released.erase(firstJob);
    released.erase(secondJob);
    ASSERT_EQ(released.size(), 1u);
    const auto withShare = [](const std::string& job) {
        return R"({"finished":true,"job":")" + job + R"(","shares":[{"index":0,"pow":")" +
               std::string(64, 'a') + R"("}]})";
    };
    std::set<std::string> bodies;
    for (const ScriptedRequest& share : pool.requests("/share")) {
        bodies.insert(share.body.toString());
    }
    EXPECT_EQ(bodies, (std::set<std::string>{withShare(firstJob), withShare(secondJob),
                                             R"({"finished":true,"job":")" + *released.begin() +
                                                 R"(","shares":[]})"}));
    // Failure or not, no batch beyond the limit of three was asked for.
    EXPECT_EQ(pool.requests("/work").size(), 3u);
}

TEST(PoolWorkPipeline, ABatchWithoutAJobIsRefusedWhenItArrivesAndNothingIsReleased) {
    // A batch without "job" could never be answered: it fails the pipeline before it is queued
    // for hashing, and there is nothing to hand back.
    const std::string records = presigned_test::records(1, 7);
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path != "/work") {
            return okShareReply();
        }
        return ScriptedReply{200, "application/json",
                             R"({"count":1,"difficulty":5,"height":1,)"
                             R"("protocol":"qor-presigned-v2","work":")" +
                                 presigned_test::base64Encode(records) + "\"}",
                             false};
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    auto pipeline = std::make_unique<PoolWorkPipeline>(roster, 0, baseRequest(1), 1, true, 2);
    // The reply is refused with a message naming the missing field.
    EXPECT_EQ(failureOf(*pipeline), R"(pool reply has no "job")");
    // The batch never reached the queue, so shutdown has nothing to release and posts no "/share".
    EXPECT_EQ(pipeline->queuedBatches(), 0u);
    pipeline.reset();
    EXPECT_TRUE(pool.requests("/share").empty());
}

TEST(PoolWorkPipeline, ABatchArrivingDuringShutdownIsReleasedOnItsConnection) {
    Gate workGate;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            workGate.wait();
            return workReply("late", 1);
        }
        return okShareReply();
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    // Serial with no batch limit: one fetch thread, held at the pool by workGate.
    auto pipeline = std::make_unique<PoolWorkPipeline>(roster, 0, baseRequest(1), 0, true, 2);
    ASSERT_TRUE(pool.waitForRequests("/work", 1, 5000));
    // Destruction runs on its own thread because it waits for the held "/work" reply. Opening the
    // gate 100 ms later makes the batch arrive during shutdown.
    std::thread destroyer([&] { pipeline.reset(); });
    std::this_thread::sleep_for(100ms);
    workGate.open();
    destroyer.join();

    const std::vector<ScriptedRequest> shares = pool.requests("/share");
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].body.toString(), "{\"finished\":true,\"job\":\"late\",\"shares\":[]}");
    // The pipeline asks for no further batch once shutdown has begun.
    EXPECT_EQ(pool.requests("/work").size(), 1u);
}

TEST(PoolWorkPipeline, QueuedShareBodiesAreSentBeforeShutdownEnds) {
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        return request.path == "/work" ? workReply(numbering.job(), 1) : okShareReply();
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    auto pipeline = std::make_unique<PoolWorkPipeline>(roster, 0, baseRequest(1), 3, false, 2);
    // All three batches are taken, so shutdown has none to release. Every body posted must carry
    // its one share.
    std::vector<FetchedBatch> batches = takeBatches(*pipeline, 3);
    ASSERT_EQ(batches.size(), 3u);
    for (const FetchedBatch& batch : batches) {
        ShareSubmission submission = emptyShareBody(batch);
        submission.body =
            buildPresignedShareRequest(batch.reply["job"], {{0, std::string(64, 'a')}});
        pipeline->queueSubmission(std::move(submission));
    }
    pipeline.reset();
    const std::vector<ScriptedRequest> shares = pool.requests("/share");
    ASSERT_EQ(shares.size(), 3u);
    for (const ScriptedRequest& share : shares) {
        EXPECT_EQ(share.body["shares"].size(), 1u);
    }
}

struct GroupCase {
    const char* name;
    int64_t recordsPerBatch;
    unsigned batches;
    bool packed;
    std::vector<std::size_t> groups;  // batches per takeWork call
    std::string failure;              // takeWork's message instead of groups
};

void PrintTo(const GroupCase& value, std::ostream* out) {
    *out << value.name;
}

class PipelineTakeWork : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PipelineTakeWork, TakesWholeBatchesUpToTheGroupLimit) {
    const GroupCase& c = GetParam();
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        return request.path == "/work" ? workReply(numbering.job(), c.recordsPerBatch, c.packed)
                                       : okShareReply();
    });
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster());
    // Batch limit and prefetch both equal the batch count, so all of the case's work is fetched
    // and queued before takeWork is called.
    PoolWorkPipeline pipeline(roster, 0, baseRequest(static_cast<uint32_t>(c.recordsPerBatch)),
                              c.batches, false, c.batches);
    ASSERT_TRUE(waitForQueued(pipeline, c.batches));

    std::vector<FetchedBatch> taken;
    if (!c.failure.empty()) {
        try {
            // With room for 512 records, an oversized or empty batch is rejected when it is taken,
            // not when it is fetched.
            pipeline.takeWork(taken, 512);
            FAIL() << "takeWork accepted the queued work";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.failure);
        }
        // A failing case ends after its message check; its groups list is empty.
        return;
    }
    for (std::size_t expected : c.groups) {
        ASSERT_TRUE(pipeline.takeWork(taken, 512));
        ASSERT_EQ(taken.size(), expected);
        for (const FetchedBatch& batch : taken) {
            EXPECT_EQ(batch.records.size(),
                      static_cast<std::size_t>(c.recordsPerBatch) * kWorkRecordSize);
            // Packed replies come back with the records split out and no "packed_work" field. Both
            // forms keep the height their reply carried.
            EXPECT_FALSE(batch.reply.contains("packed_work"));
            EXPECT_EQ(batch.reply["height"].getInteger(), 42);
        }
    }
    // Every queued batch has been taken, so one more call finds nothing.
    EXPECT_FALSE(pipeline.takeWork(taken, 512));
    // A false return leaves the previous group in place.
    EXPECT_EQ(taken.size(), c.groups.back());
}

// takeWork groups whole batches up to 512 records. 300 + 300 exceeds that, so each group holds one
// batch. 4 × 128 = 512 fills a group and the fifth batch waits for the next. 3 × 170 = 510 fits in
// one group. A lone 600-record batch and a 0-record batch both throw.
INSTANTIATE_TEST_SUITE_P(
    Table, PipelineTakeWork,
    ::testing::Values(GroupCase{"twoOf300", 300, 2, true, {1, 1}, ""},
                      GroupCase{"fourOf128FillAGroup", 128, 5, true, {4, 1}, ""},
                      GroupCase{"threeOf170", 170, 3, false, {3}, ""},
                      GroupCase{"oneOf512", 512, 1, true, {1}, ""},
                      GroupCase{
                          "oneOf600", 600, 1, true, {}, "queued work exceeds hash group limit"},
                      GroupCase{"emptyBatch", 0, 1, false, {}, "invalid queued work records"}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Short "/work" pauses (20 ms doubling to 80 ms) and a 300 ms shutdown deadline.
PoolWorkPipelineSettings quickSettings(std::ostream* log) {
    PoolWorkPipelineSettings settings;
    settings.workBackoff = RetryBackoffSettings{20ms, 80ms, 10s};
    settings.shutdownDeadline = std::chrono::milliseconds(300);
    settings.log = log;
    return settings;
}

TEST(PipelineWorkFailures, FirstFailureAndEveryFifthPrintALineWithGrowingPauses) {
    ScriptedPool pool([](const ScriptedRequest& request) {
        if (request.path != "/work") {
            return okShareReply();
        }
        return ScriptedReply{503, "application/json", "{\"error\":\"busy\"}", false};
    });
    std::ostringstream log;
    {
        PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster(&log));
        // Every "/work" gets a 503, so the serial pipeline's one fetch thread keeps retrying with
        // growing pauses.
        PoolWorkPipeline pipeline(roster, 0, baseRequest(2), 0, true, 2, quickSettings(&log));
        // The eleventh request comes after the tenth failure has been counted and printed.
        ASSERT_TRUE(pool.waitForRequests("/work", 11, 10000));
    }
    // The pipeline was destroyed at the closing brace, so the request list and the log are
    // complete.
    const std::vector<ScriptedRequest> work = pool.requests("/work");
    // At least 20 ms, then 20..40 ms, then 40..80 ms from the third pause on.
    const int64_t least[] = {20, 20, 40, 40, 40, 40, 40, 40, 40, 40};
    for (int i = 0; i < 10; ++i) {
        // receivedAt is in nanoseconds, hence the factor of 1 000 000 on the millisecond bounds.
        EXPECT_GE(work[i + 1].receivedAt - work[i].receivedAt, least[i] * 1'000'000) << i;
    }
    const std::string text = log.str();
    // Failures 1, 5 and 10.
    EXPECT_EQ(TestSupport::countOccurrences(text, "\n"), 3u) << text;
    EXPECT_EQ(TestSupport::countOccurrences(text, "  pool HTTP 503 busy; reconnecting\n"), 3u)
        << text;
}

// Moves `clock` past a pause of `pause` that begins about now: first to just short of its end,
// where `inPause` looks after some real time for what must not have happened yet, then on by the
// whole pause again (it may have begun only after the first move). Returns whether `done` held
// within 10 s of real time, in which the clock moves on in small steps.
bool throughPause(Common::ManualClock& clock, std::chrono::nanoseconds pause,
                  const std::function<void()>& inPause, const std::function<bool()>& done) {
    // One nanosecond short of the end, the pause must still be running.
    clock.advance(pause - 1ns);
    // Real time for the pipeline's threads to react to the moved clock before inPause looks.
    std::this_thread::sleep_for(200ms);
    inPause();
    // Moving on by the full pause again covers a pause that began after the first move. After
    // that, the clock steps 10 ms at a time until done holds.
    clock.advance(pause);
    return TestSupport::waitUntil(
        [&] {
            if (done()) {
                return true;
            }
            clock.advance(10ms);
            return false;
        },
        10000);
}

TEST(PipelineWorkFailures, RetryAfterIsHonouredAndASuccessEndsTheRunOfFailures) {
    std::atomic<int> workCalls{0};
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path != "/work") {
            return okShareReply();
        }
        const int call = ++workCalls;
        // Calls 1 and 3 are throttled with a one-second Retry-After, while calls 2 and 4 get
        // batches. Call 2's success separates the two failures.
        if (call == 1 || call == 3) {
            return ScriptedReply{429, "application/json", "{}", false, false, "Retry-After: 1\r\n"};
        }
        return workReply(numbering.job(), 2);
    });
    std::ostringstream log;
    // The pauses are stated on the roster's clock.
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster(&log), clock);
    std::size_t workInPause[2] = {0, 0};
    bool resumed[2] = {false, false};
    {
        PoolWorkPipeline pipeline(roster, 0, baseRequest(2), 0, true, 2, quickSettings(&log));
        // Waits for the first throttled request before moving the clock.
        ASSERT_TRUE(pool.waitForRequests("/work", 1, 10000));
        resumed[0] = throughPause(
            clock, 1s, [&] { workInPause[0] = pool.requests("/work").size(); },
            [&] { return pool.requests("/work").size() >= 2; });
        // The batch from call 2 is taken and answered, which frees the slot so that call 3 goes
        // out.
        std::vector<FetchedBatch> batches = takeBatches(pipeline, 1);
        ASSERT_EQ(batches.size(), 1u);
        pipeline.queueSubmission(emptyShareBody(batches[0]));
        ASSERT_TRUE(pool.waitForRequests("/work", 3, 10000));
        resumed[1] = throughPause(
            clock, 1s, [&] { workInPause[1] = pool.requests("/work").size(); },
            [&] { return pool.requests("/work").size() >= 4; });
    }
    // No request within the second the pool asked for, and the next one once it has passed.
    EXPECT_EQ(workInPause[0], 1u);
    EXPECT_TRUE(resumed[0]);
    // Calls 1 to 3 had arrived, and no fourth, while the second pause still ran.
    EXPECT_EQ(workInPause[1], 3u);
    EXPECT_TRUE(resumed[1]);
    // Each failure opened a run of its own, so each printed at once.
    EXPECT_EQ(TestSupport::countOccurrences(log.str(), "  pool HTTP 429; reconnecting\n"), 2u)
        << log.str();
}

TEST(PipelineShutdown, StalledRequestsAreCutAtTheShutdownDeadline) {
    Numbering numbering;
    ScriptedPool pool([&](const ScriptedRequest& request) {
        // Only the very first "/work" gets a batch: next is read before job() increments it.
        if (request.path == "/work" && numbering.next == 0) {
            return workReply(numbering.job(), 2);
        }
        // The share body and every later "/work" are held unanswered.
        ScriptedReply reply;
        reply.hold = true;
        return reply;
    });
    std::ostringstream log;
    // One fetch thread with two batches in flight, one submit thread.
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster(&log));
    PoolWorkPipeline pipeline(roster, 0, baseRequest(2), 0, false, 1, quickSettings(&log));
    std::vector<FetchedBatch> batches = takeBatches(pipeline, 1);
    ASSERT_EQ(batches.size(), 1u);
    pipeline.queueSubmission(emptyShareBody(batches[0]));
    // The share body and the second "/work" are held.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return pool.heldOpen() == 2; }, 5000))
        << pool.heldOpen();
    // quickSettings sets a 300 ms deadline, so shutdown should take about that long: at least 250
    // ms and well under 1.5 s.
    const auto start = std::chrono::steady_clock::now();
    pipeline.shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms) << "held requests were not cut at the shutdown deadline";
    // Both held requests were closed from the pipeline's side.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return pool.heldClosedByClient() == 2; }, 5000));
    // A request cut by the shutdown is no failure worth a line.
    EXPECT_EQ(log.str(), "");
}

}  // namespace

namespace {

TEST(PoolWorkPipeline, UnansweredShareBodiesAreCarriedToTheNextPipelineAndSentFirst) {
    Numbering numbering;
    std::atomic<bool> holdShares{true};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            return workReply(numbering.job(), 1);
        }
        // Only bodies carrying shares are held; the empty release bodies of shutdown are answered.
        if (holdShares.load() && request.body["shares"].size() > 0) {
            ScriptedReply held;
            held.hold = true;
            return held;
        }
        return okShareReply();
    });
    PoolWorkPipelineSettings settings;
    // A 300 ms deadline makes shutdown give up on the held body quickly.
    settings.shutdownDeadline = 300ms;
    ShareSubmission unanswered;
    {
        PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster(settings.log));
        PoolWorkPipeline pipeline(roster, 0, baseRequest(1), 1, true, 2, settings);
        std::vector<FetchedBatch> batches = takeBatches(pipeline, 1);
        ASSERT_EQ(batches.size(), 1u);
        ShareSubmission submission;
        submission.body = buildPresignedShareRequest(batches[0].reply["job"],
                                                     {PresignedShare{0, std::string(64, 'a')}});
        submission.shareCount = 1;
        pipeline.queueSubmission(submission);
        ASSERT_TRUE(TestSupport::waitUntil([&] { return pool.heldOpen() == 1; }, 5000));
        pipeline.shutdown();
        // After shutdown, takeUnanswered hands back the held body so it can move to another
        // pipeline.
        std::vector<ShareSubmission> carried = pipeline.takeUnanswered();
        ASSERT_EQ(carried.size(), 1u);
        unanswered = carried[0];
    }
    EXPECT_EQ(unanswered.body["job"].getString(), "j1");
    // The carried body keeps the time it was first queued.
    EXPECT_NE(unanswered.queuedAt, Common::SteadyTime{});

    holdShares.store(false);
    // A second roster on the same pool, with default settings.
    PoolRoster roster({RosterPool{"", factoryFor(pool)}});
    // Even with every in-flight slot taken by its own batch, the next pipeline sends it.
    PoolWorkPipeline next(roster, 0, baseRequest(1), 1, true, 2, settings, {}, {unanswered});
    ShareResult result;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            next.waitForChange(20ms);
            return next.takeResult(result);
        },
        5000));
    // carried marks the result of a body brought in from an earlier pipeline.
    EXPECT_TRUE(result.submission.carried);
    EXPECT_EQ(result.submission.body.toString(), unanswered.body.toString());
    const std::vector<ScriptedRequest> shares = pool.requests("/share");
    ASSERT_GE(shares.size(), 2u);
    // At this point the carried body's post is the latest "/share"; the first pipeline's held
    // attempt came before it.
    EXPECT_EQ(shares.back().body.toString(), unanswered.body.toString());
}

}  // namespace

namespace {

TEST(PoolWorkPipeline, ABatchRepeatedByThePoolIsAskedForAgainNotHashedTwice) {
    std::atomic<int> calls{0};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path != "/work") {
            return okShareReply();
        }
        // The second answer repeats the first one byte for byte.
        const int call = ++calls;
        // Calls 1 and 2 both answer j1, and call 3 answers j2.
        return workReply(call <= 2 ? "j1" : "j2", 1);
    });
    PoolWorkPipelineSettings settings;
    // Short pauses, because the repeated batch is handled like a failed fetch, with a log line and
    // a new request.
    settings.workBackoff = RetryBackoffSettings{20ms, 40ms, 10s};
    std::ostringstream log;
    settings.log = &log;
    PoolRoster roster(onePool(factoryFor(pool)), onePoolRoster(settings.log));
    // Batch limit 2: j1 and j2 are the two batches, and the repeat does not use up the limit.
    PoolWorkPipeline pipeline(roster, 0, baseRequest(1), 2, true, 2, settings);
    std::vector<FetchedBatch> batches = takeBatches(pipeline, 1);
    ASSERT_EQ(batches.size(), 1u);
    pipeline.queueSubmission(emptyShareBody(batches[0]));
    std::vector<FetchedBatch> next = takeBatches(pipeline, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(batches[0].reply["job"].getString(), "j1");
    EXPECT_EQ(next[0].reply["job"].getString(), "j2");
    // Three requests: j1, its repeat, and j2.
    EXPECT_EQ(pool.requests("/work").size(), 3u);
    EXPECT_NE(log.str().find("  pool sent batch \"j1\" again; reconnecting\n"), std::string::npos)
        << log.str();
}

}  // namespace

namespace {

// A return probe takes a left pool's share body from its pipeline: the oldest queued one still
// within its age, never one a submit thread is sending, and the pipeline no longer sends it.
TEST(PoolWorkPipeline, AProbeTakesTheOldestQueuedBodyWithinItsAgeButNoneBeingSent) {
    // Every "/share" is held, so the body a submit thread picks up stays in the middle of being
    // sent.
    ScriptedPool pool([&](const ScriptedRequest& request) {
        ScriptedReply held;
        held.hold = true;
        return request.path == "/share" ? held : workReply("j1", 1);
    });
    // Ages are stated on the roster's clock, which stands still meanwhile.
    Common::ManualClock clock;
    const Common::SteadyTime now = clock.now();
    auto body = [&](const std::string& job, std::chrono::seconds age) {
        ShareSubmission submission;
        submission.body =
            buildPresignedShareRequest(Common::JsonValue(job), {PresignedShare{0, "ab"}});
        submission.shareCount = 1;
        // queuedAt is set back from the manual clock's start time, the clock on which ages are
        // measured.
        submission.queuedAt = now - age;
        return submission;
    };
    // The pipeline of a pool the rig has left (not current): it fetches nothing.
    PoolRoster roster({RosterPool{"", factoryFor(pool)}, RosterPool{"", factoryFor(pool)}}, {},
                      clock);
    PoolWorkPipelineSettings settings;
    PoolWorkPipeline pipeline(
        roster, 1, baseRequest(1), 0, false, 1, settings, {},
        {body("sending", 30s), body("too old", 200s), body("newer", 5s), body("older", 10s)});
    // Its one submit thread holds the first at the pool.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return pool.heldOpen() == 1; }, 5000));

    // Just within the age for "older" and "newer": a clock moved on by a real wait would fail.
    clock.advance(settings.maxShareAge - 10s);
    // oldestKept works out to the start time minus 10 s. "older" sits exactly on it and still
    // qualifies, "newer" at 5 s is within, "too old" at 200 s is not, and "sending" is with the
    // submit thread.
    const Common::SteadyTime oldestKept = clock.now() - settings.maxShareAge;
    ShareSubmission taken;
    // Bodies come out oldest first.
    ASSERT_TRUE(pipeline.takeQueuedBody(oldestKept, taken));
    EXPECT_EQ(taken.body["job"].getString(), "older");
    ASSERT_TRUE(pipeline.takeQueuedBody(oldestKept, taken));
    EXPECT_EQ(taken.body["job"].getString(), "newer");
    // Only the body past its age and the one being sent remain, and neither may be taken.
    EXPECT_FALSE(pipeline.takeQueuedBody(oldestKept, taken));
    EXPECT_TRUE(pipeline.holdsBodies());  // the one being sent, the one past its age

    // What the pipeline still had is kept or given up; the taken bodies are the probe's alone.
    pipeline.shutdown(true);
    std::vector<std::string> left;
    for (const ShareSubmission& submission : pipeline.takeUnanswered()) {
        left.push_back(submission.body["job"].getString());
    }
    for (const ShareSubmission& submission : pipeline.takeGivenUp()) {
        left.push_back(submission.body["job"].getString());
    }
    std::sort(left.begin(), left.end());
    // Between them, the two lists hold exactly the bodies the probe did not take.
    EXPECT_EQ(left, (std::vector<std::string>{"sending", "too old"}));
    // Only "sending" was ever posted; the taken bodies never reached the pool.
    for (const ScriptedRequest& request : pool.requests("/share")) {
        EXPECT_EQ(request.body["job"].getString(), "sending");
    }
    // The left pool's pipeline never fetched.
    EXPECT_TRUE(pool.requests("/work").empty());

    // A pipeline with no body left holds none.
    PoolWorkPipeline empty(roster, 1, baseRequest(1), 0, false, 1, settings);
    // Without carried bodies a pipeline holds none, and a probe gets nothing from it.
    EXPECT_FALSE(empty.holdsBodies());
    EXPECT_FALSE(empty.takeQueuedBody(oldestKept, taken));
}

}  // namespace
