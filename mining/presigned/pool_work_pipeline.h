#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"
#include "common/run_stop.h"
#include "common/thread_annotations.h"
#include "mining/failure_lines.h"
#include "mining/pool_roster.h"
#include "mining/recent_work.h"
#include "mining/retry_backoff.h"
#include "mining/thread_failures.h"
#include "pool/pool_connection.h"

namespace Mining {

// One batch of presigned work as the pool handed it out.
struct FetchedBatch {
    Common::JsonValue reply;  // work reply without "packed_work" and "work"
    std::string records;      // count x Tavrin::kWorkRecordSize bytes, kept as one string
    double fetchMs = 0;       // request sent .. records extracted
};

// A share body (or a release body) waiting to be posted to "/share".
struct ShareSubmission {
    Common::JsonValue body;
    int64_t height = 0;
    uint32_t recordCount = 0;
    uint32_t shareCount = 0;
    double hashMs = 0;
    double workMs = 0;
    double waitMs = 0;
    bool release = false;  // hands an unhashed batch back; never carried to another pipeline
    // When first queued, on the roster's clock (set by queueSubmission when not set): the age
    // limit counts from it.
    Common::SteadyTime queuedAt{};
    // Brought from an earlier pipeline: it holds none of this pipeline's in-flight slots.
    bool carried = false;
};

// A posted submission together with the pool's acknowledgement.
struct ShareResult {
    ShareSubmission submission;
    Common::JsonValue reply;
    double submitMs = 0;
    // The answer came to a repeated request: an earlier one may have reached the pool.
    bool resent = false;
};

// Pauses, limits and the error stream of a pipeline; tests shorten them.
struct PoolWorkPipelineSettings {
    // A failed "/work" is asked again after this pause, doubled per consecutive failure: 250 ms
    // first, at most 5 s, and a "Retry-After" honoured up to 10 s.
    RetryBackoffSettings workBackoff{std::chrono::milliseconds(250), std::chrono::seconds(5),
                                     std::chrono::seconds(10)};
    // After shutdown starts, requests still running this long are cut and unsent bodies dropped.
    std::chrono::nanoseconds shutdownDeadline = std::chrono::seconds(2);
    // A "/share" that fails with an outage is sent again, with the same body, after the same
    // kind of pause, until it is answered or this old (counted from when it was queued).
    RetryBackoffSettings shareBackoff{std::chrono::milliseconds(250), std::chrono::seconds(5),
                                      std::chrono::seconds(10)};
    std::chrono::nanoseconds maxShareAge = std::chrono::seconds(100);
    std::ostream* log = nullptr;  // failure lines; standard error when null
    // Also told of a pipeline thread's unexpected failure (not a pool's), which the run ends on;
    // not owned, may be null.
    ThreadFailures* failures = nullptr;
};

// Keeps presigned work flowing between one pool and the presigned run: fetch threads request
// batches ahead of need, submit threads post share bodies and queue the pool's replies. Every
// pipeline thread talks to the pool through its own pool exchange (its own connection). An
// outage is tried again after a growing pause, on either path, with the same request; for
// "/work" the first failure of a run of failures prints a line, then every fifth, and so for
// "/share". Any other failure stops the fetching and is rethrown by takeWork; the submit threads
// keep sending until shutdown, so share bodies queued late and the release bodies of unhashed
// batches still reach the pool, within the shutdown deadline; what was not answered by then is
// kept for the next pipeline (takeUnanswered). Fetching also ends once the pool is no longer
// the roster's current one. Pauses and share ages are timed on the roster's clock. Thread-safe:
// the public calls may come from any thread, but takeWork, takeResult and queueSubmission are
// meant for the single run thread.
class PoolWorkPipeline {
  public:
    // Against `pool` of `roster` (not owned). `firstWork` is queued as if fetched (a return
    // probe's batch); `carried` share bodies, unanswered by an earlier pipeline against the same
    // pool, are sent first.
    PoolWorkPipeline(PoolRoster& roster, std::size_t pool, Common::JsonValue baseRequest,
                     unsigned batchLimit, bool serial, unsigned prefetch,
                     PoolWorkPipelineSettings settings = {},
                     std::vector<FetchedBatch> firstWork = {},
                     std::vector<ShareSubmission> carried = {});
    ~PoolWorkPipeline();

    PoolWorkPipeline(const PoolWorkPipeline&) = delete;
    PoolWorkPipeline& operator=(const PoolWorkPipeline&) = delete;

    // Moves whole batches from the front of the work queue into `batches` (cleared first when
    // work is there), at most maxRecords records in all. Rethrows the first pipeline failure.
    bool takeWork(std::vector<FetchedBatch>& batches, std::size_t maxRecords);
    void queueSubmission(ShareSubmission submission);
    bool takeResult(ShareResult& result);
    // Waits until something is queued, the pipeline stops, or the timeout of real time passes
    // (the run looks at its stop after it).
    void waitForChange(std::chrono::milliseconds timeout);

    // Releases unhashed batches, lets the submit threads send what is queued until the shutdown
    // deadline, cuts requests still running then, joins every thread. `quick`: the pool was
    // left, so nothing is waited for (what is unanswered stays for a later pipeline).
    void shutdown(bool quick = false) EXCLUDES(pipelineMutex);
    // After shutdown: the share bodies (not releases) that were not answered, oldest first.
    std::vector<ShareSubmission> takeUnanswered();
    // The share bodies given up so far because they passed their age unanswered (each also
    // fails the pipeline); the run counts and reports them.
    std::vector<ShareSubmission> takeGivenUp() EXCLUDES(pipelineMutex);
    // For a return probe's share proof: takes the oldest queued share body (none a submit
    // thread holds) queued at or after `oldestKept`; false when there is none.
    bool takeQueuedBody(Common::SteadyTime oldestKept, ShareSubmission& body)
        EXCLUDES(pipelineMutex);
    // Whether a share body is still queued or in a submit thread's hands.
    bool holdsBodies() EXCLUDES(pipelineMutex);

    std::size_t pool() const { return poolIndex; }

    // Batches fetched and not yet taken.
    std::size_t queuedBatches();

    unsigned fetchThreadCount() const { return fetchThreads; }
    unsigned submitThreadCount() const { return submitThreads; }
    unsigned inFlightLimit() const { return maxInFlight; }

  private:
    void start(Common::JsonValue baseRequest, bool serial, unsigned prefetch,
               std::vector<FetchedBatch> firstWork, std::vector<ShareSubmission> carried);
    void fetchLoop(Common::JsonValue baseRequest);
    void submitLoop();
    void fail(std::exception_ptr failure) EXCLUDES(pipelineMutex);
    // The failure that left `thread`'s loop, told to settings.failures as unexpected.
    std::exception_ptr unexpected(const std::string& thread);
    // A batch the pool handed out before is refused (a repeated reply is not hashed twice).
    void rememberBatch(const std::string& job) EXCLUDES(pipelineMutex);
    // Waits on pipelineChanged until the roster's clock reaches `until` unless stopRequested
    // (shutdownRequested when `untilShutdown`) is set first; false when it was.
    bool waitUntil(Common::SteadyTime until, bool untilShutdown) EXCLUDES(pipelineMutex);

    PoolRoster& roster;
    const std::size_t poolIndex;
    const unsigned batchLimit;
    const PoolWorkPipelineSettings settings;
    // The pipeline's own stop, requested by shutdown(): a pipeline also ends at a pool switch
    // while the run goes on. Requests still running settings.shutdownDeadline after it are cut
    // (a batch still arriving is released); a quick shutdown dates it back by that much.
    Common::StopSource shutdownStop;
    FailureLines workLines;   // shared by the fetch threads
    FailureLines shareLines;  // shared by the submit threads
    unsigned fetchThreads = 0;
    unsigned submitThreads = 0;
    unsigned maxInFlight = 0;

    Common::Mutex pipelineMutex;
    std::condition_variable pipelineChanged;
    std::deque<FetchedBatch> workQueue GUARDED_BY(pipelineMutex);
    std::deque<ShareSubmission> submitQueue GUARDED_BY(pipelineMutex);
    std::deque<ShareResult> resultQueue GUARDED_BY(pipelineMutex);
    std::exception_ptr pipelineFailure GUARDED_BY(pipelineMutex);
    // Fetch threads end (failure or shutdown).
    bool stopRequested GUARDED_BY(pipelineMutex) = false;
    // Submit threads end once the submit queue is empty.
    bool shutdownRequested GUARDED_BY(pipelineMutex) = false;
    uint32_t batchesRequested GUARDED_BY(pipelineMutex) = 0;
    uint32_t batchesInFlight GUARDED_BY(pipelineMutex) = 0;
    // Share bodies (not releases) a submit thread has taken and not yet done with.
    uint32_t bodiesSending GUARDED_BY(pipelineMutex) = 0;
    // Cut at the shutdown deadline, kept for later.
    std::vector<ShareSubmission> unanswered GUARDED_BY(pipelineMutex);
    // Past their age unanswered, not yet taken by the run.
    std::vector<ShareSubmission> givenUp GUARDED_BY(pipelineMutex);
    // The latest batches ("job" text and records).
    RecentWork recentBatches GUARDED_BY(pipelineMutex);

    std::vector<std::thread> threads;  // fetch threads first, then submit threads
};

}  // namespace Mining
