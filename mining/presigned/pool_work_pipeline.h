#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"
#include "mining/retry_backoff.h"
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
};

// A posted submission together with the pool's acknowledgement.
struct ShareResult {
    ShareSubmission submission;
    Common::JsonValue reply;
    double submitMs = 0;
};

// Pauses, limits and the error stream of a pipeline; tests shorten them.
struct PoolWorkPipelineSettings {
    // A failed "/work" is asked again after this pause, doubled per consecutive failure: 250 ms
    // first, at most 5 s, and a "Retry-After" honoured up to 10 s.
    RetryBackoffSettings workBackoff{250'000'000, 5'000'000'000, 10'000'000'000};
    // After shutdown starts, requests still running this long are cut and unsent bodies dropped.
    std::chrono::nanoseconds shutdownDeadline = std::chrono::seconds(2);
    std::ostream* log = nullptr;  // "/work" failure lines; standard error when null
};

// Keeps presigned work flowing between the pool and the presigned run: fetch threads request
// batches ahead of need, submit threads post share bodies and queue the pool's replies. Every
// pipeline thread owns its own Tavrin::PoolConnection. The first failure stops the fetching and is
// rethrown by takeWork; the submit threads keep sending until shutdown, so share bodies queued
// late and the release bodies of unhashed batches still reach the pool, within the shutdown
// deadline. A "/work" that fails with a transport error is repeated after a growing pause; the
// first failure of a run of failures prints a line, then every fifth. Thread-safe: the public
// calls may come from any thread, but takeWork, takeResult and queueSubmission are meant for the
// single run thread.
class PoolWorkPipeline {
  public:
    PoolWorkPipeline(Tavrin::ConnectionFactory factory, Common::JsonValue baseRequest,
                     unsigned batchLimit, bool serial, unsigned prefetch,
                     PoolWorkPipelineSettings settings = {});
    ~PoolWorkPipeline();

    PoolWorkPipeline(const PoolWorkPipeline&) = delete;
    PoolWorkPipeline& operator=(const PoolWorkPipeline&) = delete;

    // Moves whole batches from the front of the work queue into `batches` (cleared first when
    // work is there), at most maxRecords records in all. Rethrows the first pipeline failure.
    bool takeWork(std::vector<FetchedBatch>& batches, std::size_t maxRecords);
    void queueSubmission(ShareSubmission submission);
    bool takeResult(ShareResult& result);
    // Waits until something is queued, the pipeline stops, or the timeout passes.
    void waitForChange(std::chrono::milliseconds timeout);

    // Releases unhashed batches, lets the submit threads send what is queued until the shutdown
    // deadline, cuts requests still running then, joins every thread.
    void shutdown();

    // Batches fetched and not yet taken.
    std::size_t queuedBatches();

    unsigned fetchThreadCount() const { return fetchThreads; }
    unsigned submitThreadCount() const { return submitThreads; }
    unsigned inFlightLimit() const { return maxInFlight; }

  private:
    void fetchLoop(Tavrin::ConnectionFactory factory, Common::JsonValue baseRequest);
    void submitLoop(Tavrin::ConnectionFactory factory);
    void fail();
    // Counts a failed "/work" and prints its line when due; returns the pause before retrying.
    int64_t workFailed(RetryBackoff& backoff, const Tavrin::PoolTransportError& error);

    const unsigned batchLimit;
    const PoolWorkPipelineSettings settings;
    Tavrin::RequestDeadline shutdownDeadline{0};
    unsigned fetchThreads = 0;
    unsigned submitThreads = 0;
    unsigned maxInFlight = 0;

    std::mutex pipelineMutex;
    std::condition_variable pipelineChanged;
    std::deque<FetchedBatch> workQueue;
    std::deque<ShareSubmission> submitQueue;
    std::deque<ShareResult> resultQueue;
    std::exception_ptr pipelineFailure;
    bool stopRequested = false;      // fetch threads end (failure or shutdown)
    bool shutdownRequested = false;  // submit threads end once the submit queue is empty
    uint32_t batchesRequested = 0;
    uint32_t batchesInFlight = 0;
    uint64_t consecutiveWorkFailures = 0;  // across the fetch threads; a good reply resets it

    std::vector<std::thread> threads;  // fetch threads first, then submit threads
};

}  // namespace Mining
