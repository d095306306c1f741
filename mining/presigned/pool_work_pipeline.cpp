/*
 * Runs the fetch and submit threads of one pool's presigned pipeline around queues that share
 * pipelineMutex and one condition variable, pipelineChanged, which every state change notifies in
 * full. Fetch threads wait for an in-flight slot, post "/work" and push each batch onto workQueue;
 * the run takes batches with takeWork, hands share bodies to queueSubmission and reads
 * acknowledgements with takeResult. Submit threads post each body to "/share" and file the outcome
 * in resultQueue, givenUp or unanswered. fail keeps the first failure and stops only the fetching;
 * shutdown turns queued batches into release bodies, drains and joins every thread, then keeps
 * unsent bodies as unanswered.
 */
#include "mining/presigned/pool_work_pipeline.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "mining/console.h"
#include "mining/pool_exchange.h"
#include "pool/pool_messages.h"

using Common::SteadyTime;
using Tavrin::buildPresignedWorkRequest;
using Tavrin::buildReleaseBody;
using Tavrin::kWorkRecordSize;
using Tavrin::nextRequestId;
using Tavrin::PoolTransportError;
using Tavrin::takePresignedRecords;

namespace Mining {

PoolWorkPipeline::PoolWorkPipeline(PoolRoster& poolRoster, std::size_t pool,
                                   Common::JsonValue baseRequest, unsigned batchLimit, bool serial,
                                   unsigned prefetch, PoolWorkPipelineSettings pipelineSettings,
                                   std::vector<FetchedBatch> firstWork,
                                   std::vector<ShareSubmission> carried)
    : roster(poolRoster),
      poolIndex(pool),
      batchLimit(batchLimit),
      settings(pipelineSettings),
      workLines(FailureLines::everyFifth("; reconnecting", settings.log)),
      shareLines(FailureLines::everyFifth("; reconnecting", settings.log)) {
    start(std::move(baseRequest), serial, prefetch, std::move(firstWork), std::move(carried));
}

void PoolWorkPipeline::start(Common::JsonValue baseRequest, bool serial, unsigned prefetch,
                             std::vector<FetchedBatch> firstWork,
                             std::vector<ShareSubmission> carried) {
    // Thread counts follow the mode. For example, prefetch 3 gives 3 fetch threads, 3 submit
    // threads and 4 batches in flight, while prefetch 40 is capped at 16, 4 and 16. If serial is
    // false and prefetch is 0, all three counts stay at their zero defaults and no thread starts.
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

    {
        // No thread runs yet; the members are guarded all the same.
        Common::MutexLock lock(pipelineMutex);
        // A probe's batch counts as fetched by this pipeline; carried bodies hold no slot.
        for (FetchedBatch& batch : firstWork) {
            // These batches count against batchLimit and maxInFlight like fetched ones. Their slot
            // is freed when the answer to their share body arrives in submitLoop.
            ++batchesRequested;
            ++batchesInFlight;
            workQueue.push_back(std::move(batch));
        }
        for (ShareSubmission& submission : carried) {
            // The carried flag stops submitLoop from freeing an in-flight slot that this pipeline
            // never took for the body.
            submission.carried = true;
            submitQueue.push_back(std::move(submission));
        }
    }

    // The constructor calls start, and a throwing constructor runs no destructor, so shutdown must
    // join the threads already started before the exception leaves.
    try {
        for (unsigned i = 0; i < fetchThreads; ++i) {
            threads.emplace_back(&PoolWorkPipeline::fetchLoop, this, baseRequest);
        }
        for (unsigned i = 0; i < submitThreads; ++i) {
            threads.emplace_back(&PoolWorkPipeline::submitLoop, this);
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

PoolWorkPipeline::~PoolWorkPipeline() {
    shutdown();
}

void PoolWorkPipeline::rememberBatch(const std::string& job) {
    Common::MutexLock lock(pipelineMutex);
    // The key is "job/records-hash". The label keeps the text before the last '/', so "j7/991" is
    // labelled "batch j7".
    recentBatches.remember(job, "batch " + job.substr(0, job.rfind('/')));
}

bool PoolWorkPipeline::waitUntil(SteadyTime until, bool untilShutdown) {
    Common::MutexLock lock(pipelineMutex);
    // The result is negated so that, as the declaration states, false means the stop flag was set
    // before the deadline. Waiting on pipelineChanged lets fail or shutdown cut a backoff pause
    // short.
    return !roster.clock().waitUntil(pipelineChanged, lock.asUniqueLock(), until,
                                     [&]() REQUIRES(pipelineMutex) {
                                         return untilShutdown ? shutdownRequested : stopRequested;
                                     });
}

void PoolWorkPipeline::fetchLoop(Common::JsonValue baseRequest) {
    try {
        if (settings.failures != nullptr) {
            settings.failures->faultPoint("presigned work fetcher");
        }
        // The requested count is passed to takePresignedRecords so that each reply is read against
        // the number of records asked for.
        const int64_t requestedCount = baseRequest["count"].getInteger();
        PoolExchange exchange(
            roster, PoolExchangeRules{settings.workBackoff, StopRule::endAtStop, false}, workLines,
            Tavrin::RequestStop{shutdownStop.token(), settings.shutdownDeadline},
            [this](SteadyTime until) { return waitUntil(until, false); });
        auto stopping = [this] {
            Common::MutexLock lock(pipelineMutex);
            return stopRequested;
        };
        for (;;) {
            Common::JsonValue request;
            {
                Common::MutexLock lock(pipelineMutex);
                // The thread waits for a free in-flight slot and, when batchLimit is nonzero, for
                // room under the limit. batchesRequested is never lowered, so with batchLimit 3
                // the pipeline asks for exactly three batches in its lifetime, firstWork included.
                pipelineChanged.wait(lock.asUniqueLock(), [&]() REQUIRES(pipelineMutex) {
                    return stopRequested || (batchesInFlight < maxInFlight &&
                                             (batchLimit == 0 || batchesRequested < batchLimit));
                });
                if (stopRequested) {
                    return;
                }
                // Both counters are raised under the lock before sending, so two fetch threads
                // cannot both take the last slot.
                ++batchesRequested;
                ++batchesInFlight;
                // Repeated as it is after an outage, "request_id" included.
                request = buildPresignedWorkRequest(baseRequest, nextRequestId());
            }

            SteadyTime start;
            Common::JsonValue reply;
            std::string records;
            PoolExchange::Request work;
            work.pool = poolIndex;
            work.path = "/work";
            work.body = request;
            // Records are taken out of the reply first, and the rest of the reply is moved into
            // `reply` afterwards, so the "job" field is still there for a release or for the run.
            work.takeReply = [&](Common::JsonValue& received) {
                records = takePresignedRecords(received, requestedCount);
                if (received.contains("job")) {
                    // The records are part of what makes a batch: a pool that restarted may use
                    // a name again for new work.
                    rememberBatch(received["job"].toString() + "/" +
                                  std::to_string(std::hash<std::string>{}(records)));
                }
                reply = std::move(received);
            };
            // The fetching ends once the run has moved to another pool.
            work.keepTrying = [&] {
                // start is reset every time the exchange asks whether to go on, so fetchMs covers
                // only the last attempt.
                start = Common::steadyNow();
                return !stopping() && roster.current() == poolIndex;
            };
            work.stopping = stopping;
            const PoolExchange::Result result = exchange.send(work);

            Common::MutexLock lock(pipelineMutex);
            // A refusal fails the whole pipeline, which sets stopRequested and ends every fetch
            // thread.
            if (result.outcome == PoolExchange::Outcome::refused) {
                lock.unlock();
                fail(result.failure);
                return;
            }
            // The slot is returned when no batch will be queued. A batch that was answered after
            // stopRequested was set still holds a pool job, so it is released.
            if (result.outcome != PoolExchange::Outcome::answered || stopRequested) {
                --batchesInFlight;
                lock.unlock();
                pipelineChanged.notify_all();
                if (result.outcome == PoolExchange::Outcome::answered && reply.contains("job")) {
                    // Nobody will hash this batch: hand it back, on the same connection, once.
                    bool first = true;
                    PoolExchange::Request release;
                    release.pool = poolIndex;
                    release.path = "/share";
                    release.body = buildReleaseBody(reply["job"]);
                    // std::exchange returns true on the first call and false on every later one,
                    // so the release gets exactly one attempt.
                    release.keepTrying = [&first] { return std::exchange(first, false); };
                    release.stopping = [] { return true; };
                    // A lost release only delays the pool.
                    exchange.send(release);
                }
                return;
            }
            // The batch keeps its in-flight slot until the answer to its share body frees it in
            // submitLoop.
            workQueue.push_back(FetchedBatch{std::move(reply), std::move(records),
                                             Common::millisecondsOf(Common::steadyNow() - start)});
            lock.unlock();
            pipelineChanged.notify_all();
        }
    } catch (...) {
        // A failure that is not the pool's also stops the fetching, through the same fail path.
        fail(unexpected("presigned work fetcher"));
    }
}

void PoolWorkPipeline::submitLoop() {
    try {
        if (settings.failures != nullptr) {
            settings.failures->faultPoint("presigned share submitter");
        }
        // Shares drain until the shutdown deadline. Their pauses wake only at shutdown, so a
        // failure elsewhere does not cut short a share's retry.
        PoolExchange exchange(
            roster, PoolExchangeRules{settings.shareBackoff, StopRule::drainUntilDeadline, false},
            shareLines, Tavrin::RequestStop{shutdownStop.token(), settings.shutdownDeadline},
            [this](SteadyTime until) { return waitUntil(until, true); });
        for (;;) {
            ShareSubmission submission;
            bool body = false;  // counted in bodiesSending until done with
            {
                Common::MutexLock lock(pipelineMutex);
                // A failure stops the fetching, not the sending: share bodies the run queued late
                // and the release bodies of shutdown still go out. Only shutdown ends the thread.
                pipelineChanged.wait(lock.asUniqueLock(), [&]() REQUIRES(pipelineMutex) {
                    return !submitQueue.empty() || shutdownRequested;
                });
                // The queue can be empty here only once shutdown has been requested, so each
                // submit thread drains the queue before it ends.
                if (submitQueue.empty()) {
                    return;
                }
                submission = std::move(submitQueue.front());
                submitQueue.pop_front();
                // Releases are not counted, so holdsBodies reports share bodies only.
                body = !submission.release;
                if (body) {
                    ++bodiesSending;
                }
            }

            SteadyTime start;
            Common::JsonValue reply;
            PoolExchange::Request share;
            share.pool = poolIndex;
            share.path = "/share";
            share.body = submission.body;
            share.takeReply = [&](Common::JsonValue& received) { reply = std::move(received); };
            // The age counts from queuedAt. For example, with maxShareAge of 100 s, a body queued
            // at t is no longer tried at t+100 s, and the exchange reports gaveUp.
            share.keepTrying = [&] {
                start = Common::steadyNow();
                return roster.clock().now() - submission.queuedAt < settings.maxShareAge;
            };
            share.stopping = [this] {
                Common::MutexLock lock(pipelineMutex);
                return shutdownRequested;
            };
            const PoolExchange::Result result = exchange.send(share);
            const double submitMs = Common::millisecondsOf(Common::steadyNow() - start);

            switch (result.outcome) {
                case PoolExchange::Outcome::answered: {
                    {
                        Common::MutexLock lock(pipelineMutex);
                        // The guard keeps the unsigned counter from wrapping. Release bodies
                        // queued by shutdown are not carried, so they free their batch's slot too.
                        // resent is set when an earlier attempt on this request failed.
                        if (!submission.carried && batchesInFlight > 0) {
                            --batchesInFlight;
                        }
                        resultQueue.push_back(ShareResult{std::move(submission), std::move(reply),
                                                          submitMs, !result.lastError.empty()});
                    }
                    pipelineChanged.notify_all();
                    break;
                }
                case PoolExchange::Outcome::refused:
                    // The pool refused the body: it is not sent again; the run rebuilds.
                    fail(result.failure);
                    break;
                case PoolExchange::Outcome::gaveUp:
                    if (!submission.release) {
                        Common::MutexLock lock(pipelineMutex);
                        // A copy is kept, since the submission is still read below to build the
                        // message.
                        givenUp.push_back(submission);
                    }
                    // No attempt failed when the body was already past its age as it came up.
                    fail(std::make_exception_ptr(std::runtime_error(
                        result.lastError.empty()
                            ? "share body not sent: it waited past its age limit (" +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     settings.maxShareAge)
                                                     .count()) +
                                  " s) before it could be sent"
                            : "share request not answered in time: " + result.lastError)));
                    break;
                case PoolExchange::Outcome::cutAtStop:
                case PoolExchange::Outcome::stopped: {
                    Common::MutexLock lock(pipelineMutex);
                    if (!submission.release) {
                        // Share bodies cut by the stop are kept for the next pipeline. Releases
                        // are dropped.
                        unanswered.push_back(std::move(submission));
                    }
                    break;
                }
            }
            // The count falls only after the body has been filed in a result list, so holdsBodies
            // never misses a body that is between the queue and a list.
            if (body) {
                Common::MutexLock lock(pipelineMutex);
                --bodiesSending;
            }
        }
    } catch (...) {
        fail(unexpected("presigned share submitter"));
    }
}

// Whatever is in flight is recorded with settings.failures when it is set, and the pointer
// returned there is what fail keeps.
std::exception_ptr PoolWorkPipeline::unexpected(const std::string& thread) {
    // The pool's own failures end the loops through fail(); what gets here is the miner's.
    if (settings.failures == nullptr) {
        return std::current_exception();
    }
    return settings.failures->record(thread, std::current_exception());
}

void PoolWorkPipeline::fail(std::exception_ptr failure) {
    {
        Common::MutexLock lock(pipelineMutex);
        // Only the first failure is kept. stopRequested ends the fetching, while the submit
        // threads go on until shutdown.
        if (!pipelineFailure) {
            pipelineFailure = std::move(failure);
        }
        stopRequested = true;
    }
    pipelineChanged.notify_all();
}

bool PoolWorkPipeline::takeWork(std::vector<FetchedBatch>& batches, std::size_t maxRecords) {
    Common::MutexLock lock(pipelineMutex);
    // The failure is checked before the queue, so no queued work is handed out after a failure.
    if (pipelineFailure) {
        std::rethrow_exception(pipelineFailure);
    }
    if (workQueue.empty()) {
        return false;
    }
    batches.clear();
    std::size_t taken = 0;
    // Whole batches are taken, never split. With maxRecords 512 and three queued batches of 200
    // records, two are taken (400) and the third stays queued. A lone first batch of 600 records
    // throws.
    while (!workQueue.empty() && taken < maxRecords) {
        const std::size_t bytes = workQueue.front().records.size();
        if (bytes == 0 || bytes % kWorkRecordSize != 0) {
            throw std::runtime_error("invalid queued work records");
        }
        const std::size_t count = bytes / kWorkRecordSize;
        // Comparing against the remaining room avoids an overflowing sum, since taken never
        // exceeds maxRecords.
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
    // A default time means unset. Bodies that come with a time, such as carried ones, keep it, so
    // their age still counts from when they were first queued.
    if (submission.queuedAt == SteadyTime{}) {
        submission.queuedAt = roster.clock().now();
    }
    {
        Common::MutexLock lock(pipelineMutex);
        submitQueue.push_back(std::move(submission));
    }
    pipelineChanged.notify_all();
}

bool PoolWorkPipeline::takeResult(ShareResult& result) {
    Common::MutexLock lock(pipelineMutex);
    if (resultQueue.empty()) {
        return false;
    }
    result = std::move(resultQueue.front());
    resultQueue.pop_front();
    return true;
}

std::size_t PoolWorkPipeline::queuedBatches() {
    Common::MutexLock lock(pipelineMutex);
    return workQueue.size();
}

void PoolWorkPipeline::waitForChange(std::chrono::milliseconds timeout) {
    Common::MutexLock lock(pipelineMutex);
    pipelineChanged.wait_for(lock.asUniqueLock(), timeout, [&]() REQUIRES(pipelineMutex) {
        return !workQueue.empty() || !resultQueue.empty() || pipelineFailure || stopRequested;
    });
}

void PoolWorkPipeline::shutdown(bool quick) {
    {
        Common::MutexLock lock(pipelineMutex);
        const SteadyTime now = roster.clock().now();
        // Each unhashed batch that names a job becomes a release body, which the submit threads
        // send before they end.
        for (const FetchedBatch& batch : workQueue) {
            // A batch whose reply names no job cannot be handed back; the pool times it out.
            if (!batch.reply.isObject() || !batch.reply.contains("job")) {
                continue;
            }
            ShareSubmission release;
            release.body = buildReleaseBody(batch.reply["job"]);
            release.recordCount = static_cast<uint32_t>(batch.records.size() / kWorkRecordSize);
            release.release = true;
            release.queuedAt = now;
            submitQueue.push_back(std::move(release));
        }
        workQueue.clear();
        // The stop is requested only once, so a second shutdown, such as the destructor's after an
        // explicit call, does not move the cut. Dating it back by the deadline makes a quick
        // shutdown's cut already due.
        if (!shutdownRequested) {
            // The cut is read on the stop's own clock, the real one the transport runs on. A
            // quick shutdown leaves the share requests no grace.
            const SteadyTime stopAt = shutdownStop.token().clock().now();
            shutdownStop.requestStopAsOf(quick ? stopAt - settings.shutdownDeadline : stopAt);
        }
        stopRequested = true;
        shutdownRequested = true;
    }
    pipelineChanged.notify_all();
    // Joining waits for the submit threads to drain the queue, releases included. Clearing the
    // list makes a later shutdown join nothing.
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads.clear();

    Common::MutexLock lock(pipelineMutex);
    // Bodies no thread got to (none was left to send them) are unanswered too.
    for (ShareSubmission& submission : submitQueue) {
        if (!submission.release) {
            unanswered.push_back(std::move(submission));
        }
    }
    // The failure and every queue are cleared, leaving only unanswered and givenUp for the run to
    // take.
    pipelineFailure = nullptr;
    workQueue.clear();
    submitQueue.clear();
    resultQueue.clear();
}

std::vector<ShareSubmission> PoolWorkPipeline::takeGivenUp() {
    Common::MutexLock lock(pipelineMutex);
    // A moved-from vector is left in a valid but unspecified state, so it is cleared to be certain
    // it is empty.
    std::vector<ShareSubmission> taken = std::move(givenUp);
    givenUp.clear();
    return taken;
}

bool PoolWorkPipeline::takeQueuedBody(SteadyTime oldestKept, ShareSubmission& body) {
    Common::MutexLock lock(pipelineMutex);
    auto oldest = submitQueue.end();
    // The loop picks the earliest queuedAt at or after oldestKept among share bodies. On equal
    // times the first in the queue wins.
    for (auto queued = submitQueue.begin(); queued != submitQueue.end(); ++queued) {
        if (!queued->release && queued->queuedAt >= oldestKept &&
            (oldest == submitQueue.end() || queued->queuedAt < oldest->queuedAt)) {
            oldest = queued;
        }
    }
    if (oldest == submitQueue.end()) {
        return false;
    }
    body = std::move(*oldest);
    submitQueue.erase(oldest);
    return true;
}

bool PoolWorkPipeline::holdsBodies() {
    Common::MutexLock lock(pipelineMutex);
    return bodiesSending > 0 ||
           std::any_of(submitQueue.begin(), submitQueue.end(),
                       [](const ShareSubmission& queued) { return !queued.release; });
}

std::vector<ShareSubmission> PoolWorkPipeline::takeUnanswered() {
    Common::MutexLock lock(pipelineMutex);
    std::vector<ShareSubmission> taken = std::move(unanswered);
    unanswered.clear();
    // Submit threads append in the order they finish, so sorting restores the order in which the
    // bodies were queued.
    std::sort(taken.begin(), taken.end(), [](const ShareSubmission& a, const ShareSubmission& b) {
        return a.queuedAt < b.queuedAt;
    });
    return taken;
}

}  // namespace Mining
