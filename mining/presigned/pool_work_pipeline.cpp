#include "mining/presigned/pool_work_pipeline.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "mining/console.h"
#include "mining/steady_time.h"
#include "pool/pool_messages.h"

using Tavrin::buildPresignedWorkRequest;
using Tavrin::buildReleaseBody;
using Tavrin::ConnectionFactory;
using Tavrin::kWorkRecordSize;
using Tavrin::nextRequestId;
using Tavrin::PoolConnection;
using Tavrin::PoolTransportError;
using Tavrin::takePresignedRecords;

namespace Mining {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() *
           0.000001;
}

}  // namespace

PoolWorkPipeline::PoolWorkPipeline(ConnectionFactory factory, Common::JsonValue baseRequest,
                                   unsigned batchLimit, bool serial, unsigned prefetch,
                                   PoolWorkPipelineSettings pipelineSettings)
    : batchLimit(batchLimit), settings(pipelineSettings) {
    if (serial) {
        fetchThreads = 1;
        submitThreads = 1;
        maxInFlight = 1;
    } else if (prefetch >= 16) {
        fetchThreads = 16;
        submitThreads = 4;
        maxInFlight = 16;
    } else if (prefetch >= 1) {
        fetchThreads = prefetch;
        submitThreads = std::min(prefetch, 4u);
        maxInFlight = prefetch + 1;
    }

    try {
        for (unsigned i = 0; i < fetchThreads; ++i) {
            threads.emplace_back(&PoolWorkPipeline::fetchLoop, this, factory, baseRequest);
        }
        for (unsigned i = 0; i < submitThreads; ++i) {
            threads.emplace_back(&PoolWorkPipeline::submitLoop, this, factory);
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

PoolWorkPipeline::~PoolWorkPipeline() {
    shutdown();
}

void PoolWorkPipeline::fetchLoop(ConnectionFactory factory, Common::JsonValue baseRequest) {
    try {
        const int64_t requestedCount = baseRequest["count"].getInteger();
        std::unique_ptr<PoolConnection> connection;
        Common::JsonValue request;
        bool holdsSlot = false;
        RetryBackoff backoff(settings.workBackoff);
        for (;;) {
            try {
                if (!connection) {
                    connection = factory();
                }
                if (!holdsSlot) {
                    std::unique_lock<std::mutex> lock(pipelineMutex);
                    pipelineChanged.wait(lock, [&] {
                        return stopRequested ||
                               (batchesInFlight < maxInFlight &&
                                (batchLimit == 0 || batchesRequested < batchLimit));
                    });
                    if (stopRequested) {
                        return;
                    }
                    ++batchesRequested;
                    ++batchesInFlight;
                    holdsSlot = true;
                    request = buildPresignedWorkRequest(baseRequest, nextRequestId());
                }

                const auto start = Clock::now();
                Common::JsonValue reply = connection->request("/work", request, &shutdownDeadline);
                std::string records = takePresignedRecords(reply, requestedCount);
                const double fetchMs = millisecondsSince(start);
                backoff.reset();

                std::unique_lock<std::mutex> lock(pipelineMutex);
                consecutiveWorkFailures = 0;
                if (stopRequested) {
                    // Nobody will hash this batch: hand it back on the same connection.
                    --batchesInFlight;
                    lock.unlock();
                    if (reply.contains("job")) {
                        try {
                            connection->request("/share", buildReleaseBody(reply["job"]),
                                                &shutdownDeadline);
                        } catch (const std::exception&) {
                            // The pipeline is going away; a lost release only delays the pool.
                        }
                    }
                    return;
                }
                workQueue.push_back(FetchedBatch{std::move(reply), std::move(records), fetchMs});
                holdsSlot = false;
                lock.unlock();
                pipelineChanged.notify_all();
            } catch (const PoolTransportError& error) {
                connection.reset();
                const int64_t pause = workFailed(backoff, error);
                std::unique_lock<std::mutex> lock(pipelineMutex);
                if (!stopRequested) {
                    pipelineChanged.wait_until(lock, steadyTimePoint(steadyNanoseconds() + pause),
                                               [&] { return stopRequested; });
                }
                if (stopRequested) {
                    if (holdsSlot) {
                        --batchesInFlight;
                    }
                    return;
                }
                // Loop on: a held slot repeats the identical request, "request_id" included.
            }
        }
    } catch (...) {
        fail();
    }
}

void PoolWorkPipeline::submitLoop(ConnectionFactory factory) {
    std::unique_ptr<PoolConnection> connection;
    try {
        connection = factory();
    } catch (...) {
        fail();
    }
    for (;;) {
        ShareSubmission submission;
        {
            std::unique_lock<std::mutex> lock(pipelineMutex);
            // A failure stops the fetching, not the sending: share bodies the run queued late
            // and the release bodies of shutdown still go out. Only shutdown ends the thread.
            pipelineChanged.wait(lock, [&] { return !submitQueue.empty() || shutdownRequested; });
            if (submitQueue.empty()) {
                return;
            }
            submission = std::move(submitQueue.front());
            submitQueue.pop_front();
        }

        try {
            if (!connection) {
                connection = factory();
            }
            const auto start = Clock::now();
            Common::JsonValue reply =
                connection->request("/share", submission.body, &shutdownDeadline);
            const double submitMs = millisecondsSince(start);
            {
                std::lock_guard<std::mutex> lock(pipelineMutex);
                if (batchesInFlight > 0) {
                    --batchesInFlight;
                }
                resultQueue.push_back(
                    ShareResult{std::move(submission), std::move(reply), submitMs});
            }
            pipelineChanged.notify_all();
        } catch (const PoolTransportError&) {
            // The pool cannot be reached on this connection: the body is not retried, and this
            // thread leaves the rest of the queue to the others.
            fail();
            return;
        } catch (...) {
            // The pool answered but refused or garbled the exchange: the body is not retried,
            // the next one goes out on a fresh connection.
            fail();
            connection.reset();
        }
    }
}

int64_t PoolWorkPipeline::workFailed(RetryBackoff& backoff, const PoolTransportError& error) {
    {
        // Printed under the lock so that the fetch threads' lines never interleave.
        std::lock_guard<std::mutex> lock(pipelineMutex);
        // A request cut by the shutdown is no failure worth a line.
        if (!stopRequested && failureLineDue(++consecutiveWorkFailures)) {
            printStampedLine(settings.log != nullptr ? *settings.log : std::cerr,
                             fetcherReconnectMessage(error.what()));
        }
    }
    return backoff.nextDelayNs(error.retryAfterMs);
}

void PoolWorkPipeline::fail() {
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        if (!pipelineFailure) {
            pipelineFailure = std::current_exception();
        }
        stopRequested = true;
    }
    pipelineChanged.notify_all();
}

bool PoolWorkPipeline::takeWork(std::vector<FetchedBatch>& batches, std::size_t maxRecords) {
    std::lock_guard<std::mutex> lock(pipelineMutex);
    if (pipelineFailure) {
        std::rethrow_exception(pipelineFailure);
    }
    if (workQueue.empty()) {
        return false;
    }
    batches.clear();
    std::size_t taken = 0;
    while (!workQueue.empty() && taken < maxRecords) {
        const std::size_t bytes = workQueue.front().records.size();
        if (bytes == 0 || bytes % kWorkRecordSize != 0) {
            throw std::runtime_error("invalid queued work records");
        }
        const std::size_t count = bytes / kWorkRecordSize;
        if (count > maxRecords - taken) {
            if (!batches.empty()) {
                break;
            }
            throw std::runtime_error("queued work exceeds hash group limit");
        }
        batches.push_back(std::move(workQueue.front()));
        workQueue.pop_front();
        taken += count;
    }
    return !batches.empty();
}

void PoolWorkPipeline::queueSubmission(ShareSubmission submission) {
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        submitQueue.push_back(std::move(submission));
    }
    pipelineChanged.notify_all();
}

bool PoolWorkPipeline::takeResult(ShareResult& result) {
    std::lock_guard<std::mutex> lock(pipelineMutex);
    if (resultQueue.empty()) {
        return false;
    }
    result = std::move(resultQueue.front());
    resultQueue.pop_front();
    return true;
}

std::size_t PoolWorkPipeline::queuedBatches() {
    std::lock_guard<std::mutex> lock(pipelineMutex);
    return workQueue.size();
}

void PoolWorkPipeline::waitForChange(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(pipelineMutex);
    pipelineChanged.wait_for(lock, timeout, [&] {
        return !workQueue.empty() || !resultQueue.empty() || pipelineFailure || stopRequested;
    });
}

void PoolWorkPipeline::shutdown() {
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        for (const FetchedBatch& batch : workQueue) {
            // A batch whose reply names no job cannot be handed back; the pool times it out.
            if (!batch.reply.isObject() || !batch.reply.contains("job")) {
                continue;
            }
            ShareSubmission release;
            release.body = buildReleaseBody(batch.reply["job"]);
            release.recordCount = static_cast<uint32_t>(batch.records.size() / kWorkRecordSize);
            submitQueue.push_back(std::move(release));
        }
        workQueue.clear();
        if (!shutdownRequested) {
            shutdownDeadline.store(steadyNanoseconds() + settings.shutdownDeadline.count());
        }
        stopRequested = true;
        shutdownRequested = true;
    }
    pipelineChanged.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads.clear();

    std::lock_guard<std::mutex> lock(pipelineMutex);
    pipelineFailure = nullptr;
    workQueue.clear();
    submitQueue.clear();
    resultQueue.clear();
}

}  // namespace Mining
