#include "mining/presigned/run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hash.h"
#include "mining/console.h"
#include "mining/pool_return_probe.h"
#include "mining/pool_switch_report.h"
#include "mining/presigned/batch.h"
#include "mining/presigned/pool_parallel_hasher.h"
#include "mining/presigned/pool_work_pipeline.h"
#include "mining/presigned/status_printer.h"
#include "pool/pool_messages.h"

using Tavrin::buildPresignedBaseRequest;
using Tavrin::buildPresignedShareRequest;
using Tavrin::buildPresignedWorkRequest;
using Tavrin::kWorkRecordSize;
using Tavrin::nextRequestId;
using Tavrin::PresignedBatchTerms;
using Tavrin::PresignedShare;
using Tavrin::readPresignedBatchTerms;
using Tavrin::readReplyMilliseconds;
using Tavrin::ShareTally;
using Tavrin::takePresignedRecords;

namespace Mining {

namespace {

// While no work is queued the run looks at its stop at least this often.
constexpr auto kWorkWait = std::chrono::milliseconds(50);
// The pause before a new pipeline, on the run's clock. It is waited in steps of real time so that
// a stop request cuts it short and the service manager hears the loop turn meanwhile.
constexpr auto kReconnectPause = std::chrono::seconds(2);
constexpr auto kReconnectStep = std::chrono::milliseconds(100);

class PresignedRun {
  public:
    PresignedRun(std::vector<RosterPool> pools, const PresignedRunOptions& options)
        : roster(std::move(pools), withShareAnswers(options.roster), *options.clock),
          clock(roster.clock()),
          options(options),
          runStop(options.stop),
          stopped(runStop.token()),
          baseRequest(buildPresignedBaseRequest(options.batch, options.address, options.worker)),
          hasher(options.threads),
          printer(options.statusInterval, std::cout, clock),
          hashing(options.monitor, {[this] { return hasher.attemptsSnapshot(); }, {}}),
          failures(options.threadFault),
          pulse(options.notifier, [this] { return threadPulses(); }) {
        pipelineSettings.log = options.roster.log;
        pipelineSettings.failures = &failures;
        switchReport = reportPoolSwitches(roster, options.monitor);
        if (options.notifier != nullptr) {
            notifySwitch = roster.addSwitchListener([this](std::size_t current) {
                this->options.notifier->poolSwitched(roster.pool(current).label);
            });
        }
        if (roster.size() > 1) {
            returnProbe = std::make_unique<PoolReturnProbe>(
                roster, [this] { return buildPresignedWorkRequest(baseRequest, nextRequestId()); },
                [this](std::size_t pool, Common::JsonValue& reply) {
                    std::string records = takePresignedRecords(reply, this->options.batch);
                    probeBatches.put(pool, FetchedBatch{reply, std::move(records), 0});
                    return true;
                },
                stopped, [this](std::size_t pool) { return proveShares(pool); }, &failures);
        }
    }

    ~PresignedRun() {
        // Only when an exception leaves the run: nothing is waited for.
        runStop.requestStop();
        stopReturnProbe();
        Common::MutexLock lock(leftPoolsMutex);
        for (auto& [pool, pipeline] : leftPools) {
            pipeline->shutdown(true);
        }
    }

    int run() {
        // The hashing threads are started: a pool outage must not hold READY back.
        if (options.notifier != nullptr) {
            options.notifier->ready();
        }
        while (!stopped.stopRequested() && !limitReached() && !failures.failure()) {
            statusLoopTurned();
            std::vector<FetchedBatch> firstWork;
            const std::size_t pool = takeProbedWork(firstWork);
            // The pool's own pipeline sends its kept bodies first; those of the other pools go
            // to them meanwhile.
            closeLeftPool(pool);
            sendToLeftPools(pool);
            const uint32_t doneBefore = batchesDone;
            try {
                runPipeline(pool, std::move(firstWork));
            } catch (const PoolThreadFailure&) {
                break;  // told below
            } catch (const std::exception& error) {
                if (options.batches != 0) {
                    throw;
                }
                // A pool that fails pipeline after pipeline is left for the next one at once.
                if (roster.pipelineFailed(pool, batchesDone != doneBefore)) {
                    continue;
                }
                printStampedLine(std::cerr, presignedReconnectMessage(error.what()));
                reconnectPause();
            }
        }
        // The run's shutdown: its stop (whatever ended the run: the probe's request is cut and its
        // waits end), the probe joined so that a body it holds goes back to its pool, then the
        // left pools' pipelines closed and what no pool answered given up. The pipeline of the
        // current pool was shut down by runPipeline as the loop ended.
        runStop.requestStop();
        if (options.notifier != nullptr) {
            options.notifier->stopping();
        }
        stopReturnProbe();
        closeLeftPools();
        if (const std::optional<std::string> failure = failures.failure()) {
            printStampedLine(std::cerr, *failure);
            return 1;
        }
        printer.maybePrint(true, totals());
        return 0;
    }

  private:
    static PoolRosterSettings withShareAnswers(PoolRosterSettings settings) {
        // Work is asked for only as acknowledgements free in-flight slots, so an answered
        // "/share" is as good a sign of life as an answered "/work".
        settings.shareAnswersCount = true;
        return settings;
    }

    void stopReturnProbe() {
        if (returnProbe) {
            returnProbe->stop();
        }
    }

    // The return probe's share proof for a pool left for its shares (on the probe's thread):
    // one of the bodies kept for it, still within its age and in no submit thread's hands, sent
    // on a connection of its own. An answered body is done; an unanswered one goes back to the
    // pool's kept bodies (the run thread takes both in takeLeftPoolAnswers).
    ShareProof proveShares(std::size_t pool) {
        ShareSubmission body;
        {
            Common::MutexLock lock(leftPoolsMutex);
            const auto found = leftPools.find(pool);
            if (found == leftPools.end()) {
                return ShareProof::noBatch;
            }
            const Common::SteadyTime oldestKept = clock.now() - pipelineSettings.maxShareAge;
            if (!found->second->takeQueuedBody(oldestKept, body)) {
                return found->second->holdsBodies() ? ShareProof::unanswered : ShareProof::noBatch;
            }
        }
        // The submit time is a measure of the real exchange, on the real clock.
        const Common::SteadyTime start = Common::steadyNow();
        try {
            std::unique_ptr<Tavrin::PoolConnection> connection = roster.pool(pool).factory();
            Common::JsonValue reply =
                connection->request("/share", body.body, Tavrin::RequestStop{stopped});
            roster.answered(pool, "/share");
            const double submitMs = Common::millisecondsOf(Common::steadyNow() - start);
            Common::MutexLock lock(provedMutex);
            provedAnswers.push_back(ShareResult{std::move(body), std::move(reply), submitMs});
        } catch (const Tavrin::PoolTransportError& error) {
            roster.failed(pool, error.what(), "/share");
            Common::MutexLock lock(provedMutex);
            provedBack.emplace_back(pool, std::move(body));
            return ShareProof::unanswered;
        } catch (const std::exception&) {
            // A refusal is an answer: the pool reads shares again; these count as rejected.
            roster.answered(pool, "/share");
            Common::MutexLock lock(provedMutex);
            provedRefused += body.shareCount;
        }
        return ShareProof::answered;
    }

    // What the return probe made of the bodies it sent: answers counted, refusals counted
    // rejected, unanswered bodies back with their pool's other kept bodies.
    void takeProvedShares() EXCLUDES(provedMutex) REQUIRES(leftPoolsMutex) {
        std::vector<ShareResult> answers;
        std::vector<std::pair<std::size_t, ShareSubmission>> back;
        uint64_t refused = 0;
        {
            Common::MutexLock lock(provedMutex);
            answers.swap(provedAnswers);
            back.swap(provedBack);
            refused = std::exchange(provedRefused, 0);
        }
        for (const ShareResult& result : answers) {
            processAcknowledgement(result);
        }
        if (refused != 0) {
            shareTotals.rejected += refused;
            if (options.monitor != nullptr) {
                options.monitor->countShares({0, refused, 0});
            }
        }
        for (auto& [pool, body] : back) {
            const auto found = leftPools.find(pool);
            if (found != leftPools.end()) {
                found->second->queueSubmission(std::move(body));
            } else {
                carried[pool].push_back(std::move(body));
            }
        }
    }

    bool limitReached() const { return options.batches != 0 && batchesDone >= options.batches; }

    void reconnectPause() {
        const Common::SteadyTime end = clock.now() + kReconnectPause;
        // The stop ends the pause at once (registered before the lock: on a stopped run it
        // runs here).
        const std::stop_callback wake(stopped.standardToken(), [this] {
            { Common::MutexLock lock(pauseMutex); }
            pauseWake.notify_all();
        });
        Common::MutexLock lock(pauseMutex);
        while (!stopped.stopRequested() && clock.now() < end) {
            clock.waitOnce(pauseWake, lock.asUniqueLock(),
                           std::min(end, clock.now() + kReconnectStep));
            statusLoopTurned();
        }
    }

    void statusLoopTurned() {
        if (options.notifier != nullptr) {
            options.notifier->statusLoopTurned();
        }
    }

    std::vector<System::ThreadPulse> threadPulses() const {
        const std::vector<std::uint64_t> attempts = hasher.attemptsSnapshot();
        std::vector<System::ThreadPulse> pulses(attempts.size());
        for (unsigned k = 0; k < pulses.size(); ++k) {
            pulses[k] = {attempts[k], hasher.waitingForWork(k)};
        }
        return pulses;
    }

    // The service manager's status line, with the rate since the previous one.
    void notifyStatus() {
        const Common::SteadyTime now = clock.now();
        const double seconds = std::chrono::duration<double>(now - statusSentAt).count();
        const double rate =
            seconds > 0 ? static_cast<double>(recordsHashed - recordsAtStatus) / seconds : 0.0;
        options.notifier->status({rate, currentHeight, shareTotals.accepted, shareTotals.rejected,
                                  roster.pool(roster.current()).label});
        statusSentAt = now;
        recordsAtStatus = recordsHashed;
    }

    PresignedTotals totals() const {
        PresignedTotals shown;
        shown.attempts = recordsHashed;
        shown.shares = shareTotals;
        shown.height = currentHeight;
        return shown;
    }

    // One pipeline from construction to destruction, against `pool`; its shutdown releases
    // unhashed work and sends what is queued, also while an exception leaves. What it could not
    // get answered is kept for the next pipeline against the same pool.
    // The pool to mine next: a preferred pool whose probe batch waits (the rig goes back to it
    // as the batch is taken, and that batch is the first work there), else the current one.
    std::size_t takeProbedWork(std::vector<FetchedBatch>& firstWork) {
        if (auto probed = probeBatches.takeReturning(roster)) {
            firstWork.push_back(std::move(probed->work));
            return probed->pool;
        }
        return roster.current();
    }

    void runPipeline(std::size_t pool, std::vector<FetchedBatch> firstWork) {
        const unsigned batchesWanted = options.batches == 0 ? 0 : options.batches - batchesDone;
        PoolWorkPipeline pipeline(roster, pool, baseRequest, batchesWanted, options.serial,
                                  options.prefetch, pipelineSettings, std::move(firstWork),
                                  takeCarried(pool));
        try {
            minePipeline(pipeline, pool);
        } catch (...) {
            pipeline.shutdown();
            reportGivenUp(pool, pipeline.takeGivenUp());
            keepUnanswered(pool, pipeline.takeUnanswered());
            throw;
        }
        // A pool the rig left for being silent is not waited for: the next pool's work comes
        // first. Going back to a preferred pool leaves a live one: it gets its answers as usual.
        pipeline.shutdown(roster.current() > pool);
        reportGivenUp(pool, pipeline.takeGivenUp());
        keepUnanswered(pool, pipeline.takeUnanswered());
    }

    void minePipeline(PoolWorkPipeline& pipeline, std::size_t pool) {
        // The wait and hash times of the diagnostic lines measure the real work, on the real
        // clock: a test's manual clock would show none.
        groupEnd = Common::steadyNow();
        // The answers to an earlier pipeline's bodies are gone with it.
        sharesAwaitingAck = 0;
        std::vector<FetchedBatch> group;
        // Another current pool (a failover, or a preferred pool answering a probe) ends it.
        while (!stopped.stopRequested() && !limitReached() && roster.current() == pool &&
               !probeBatches.waiting() && !failures.failure()) {
            ShareResult result;
            while (pipeline.takeResult(result)) {
                processAcknowledgement(result);
            }
            reportGivenUp(pool, pipeline.takeGivenUp());
            takeLeftPoolAnswers();
            if (limitReached()) {
                break;
            }
            statusLoopTurned();
            if (printer.maybePrint(false, totals()) && options.notifier != nullptr) {
                notifyStatus();
            }
            if (options.monitor != nullptr) {
                options.monitor->setProgress(currentHeight, sharesAwaitingAck);
            }
            if (!pipeline.takeWork(group, PoolParallelHasher::kMaxRecords)) {
                pipeline.waitForChange(kWorkWait);
                continue;
            }
            processHashGroup(pipeline, group);
            groupEnd = Common::steadyNow();
        }
    }

    std::vector<ShareSubmission> takeCarried(std::size_t pool) {
        auto found = carried.find(pool);
        if (found == carried.end()) {
            return {};
        }
        std::vector<ShareSubmission> bodies = std::move(found->second);
        carried.erase(found);
        return bodies;
    }

    // Unanswered share bodies wait for the next pipeline against their pool; at the stop there
    // is none.
    void keepUnanswered(std::size_t pool, std::vector<ShareSubmission> bodies) {
        if (stopped.stopRequested()) {
            reportGivenUp(pool, bodies);
            return;
        }
        if (bodies.empty()) {
            return;
        }
        std::vector<ShareSubmission>& kept = carried[pool];
        for (ShareSubmission& body : bodies) {
            kept.push_back(std::move(body));
        }
    }

    // Bodies kept for a pool the rig has left go to that pool on a pipeline of their own, which
    // sends them until answered or past their age (it fetches nothing: the pool is not current).
    void sendToLeftPools(std::size_t current) {
        for (auto kept = carried.begin(); kept != carried.end();) {
            const std::size_t pool = kept->first;
            if (pool == current || kept->second.empty()) {
                ++kept;
                continue;
            }
            closeLeftPool(pool);  // bodies left again after a return: sent with the older ones
            std::vector<ShareSubmission> bodies = std::move(carried[pool]);
            carried.erase(pool);
            Common::MutexLock lock(leftPoolsMutex);
            leftPools.emplace(pool, std::make_unique<PoolWorkPipeline>(
                                        roster, pool, baseRequest, 0, false, 1, pipelineSettings,
                                        std::vector<FetchedBatch>{}, std::move(bodies)));
            kept = carried.begin();
        }
    }

    // Ends the left pool's pipeline at once (the rig mines there again, or the run ends); what
    // it did not get answered is kept for the pool again, before anything kept since.
    void closeLeftPool(std::size_t pool) {
        takeLeftPoolAnswers();
        std::unique_ptr<PoolWorkPipeline> pipeline;
        {
            Common::MutexLock lock(leftPoolsMutex);
            const auto found = leftPools.find(pool);
            if (found == leftPools.end()) {
                return;
            }
            pipeline = std::move(found->second);
            leftPools.erase(found);
        }
        pipeline->shutdown(true);
        reportGivenUp(pool, pipeline->takeGivenUp());
        std::vector<ShareSubmission> bodies = pipeline->takeUnanswered();
        std::vector<ShareSubmission>& kept = carried[pool];
        kept.insert(kept.begin(), std::make_move_iterator(bodies.begin()),
                    std::make_move_iterator(bodies.end()));
        if (kept.empty()) {
            carried.erase(pool);
        }
    }

    // At the end of the run: what no pool answered is given up, and said so.
    void closeLeftPools() {
        for (;;) {
            std::size_t pool = 0;
            {
                Common::MutexLock lock(leftPoolsMutex);
                if (leftPools.empty()) {
                    break;
                }
                pool = leftPools.begin()->first;
            }
            closeLeftPool(pool);
        }
        takeLeftPoolAnswers();  // bodies the probe gave back after their pipeline had closed
        for (auto& [pool, bodies] : carried) {
            reportGivenUp(pool, bodies);
        }
        carried.clear();
    }

    void takeLeftPoolAnswers() {
        Common::MutexLock lock(leftPoolsMutex);
        takeProvedShares();
        for (auto& [pool, pipeline] : leftPools) {
            ShareResult result;
            while (pipeline->takeResult(result)) {
                processAcknowledgement(result);
            }
            reportGivenUp(pool, pipeline->takeGivenUp());
        }
    }

    // Share bodies no answer came for in their age, or still unanswered at the end: counted as
    // dropped shares and told in one line.
    void reportGivenUp(std::size_t pool, const std::vector<ShareSubmission>& bodies) {
        if (bodies.empty()) {
            return;
        }
        uint64_t records = 0;
        uint64_t shares = 0;
        for (const ShareSubmission& body : bodies) {
            records += body.recordCount;
            shares += body.shareCount;
        }
        if (options.monitor != nullptr) {
            options.monitor->countDroppedShares(shares);
        }
        const std::string& url = roster.pool(pool).url;
        printStampedLine(std::cerr, presignedGivenUpMessage(bodies.size(), records, shares) +
                                        (url.empty() ? "" : " (pool " + url + ")"));
    }

    void processAcknowledgement(const ShareResult& result) {
        ++batchesDone;
        const Common::JsonValue& reply = result.reply;
        const ShareTally before = shareTotals;
        uint64_t accepted = 0;
        if ((result.resent || result.submission.carried) && isDuplicateAnswer(reply)) {
            // An earlier attempt reached the pool, whose answer to it was lost: the batch is
            // answered, and what the pool made of its shares is not known here.
        } else {
            accepted =
                applyPresignedAcknowledgement(reply, result.submission.shareCount, shareTotals);
        }
        sharesAwaitingAck -= std::min<uint64_t>(sharesAwaitingAck, result.submission.shareCount);
        if (options.monitor != nullptr) {
            options.monitor->countShares({shareTotals.accepted - before.accepted,
                                          shareTotals.rejected - before.rejected,
                                          shareTotals.stale - before.stale});
        }
        if (options.diagnostic) {
            std::cout << "diagnostic batch=" << batchesDone << " accepted=" << accepted
                      << " status=" << reply["status"].getString()
                      << " work_ms=" << result.submission.workMs
                      << " hash_ms=" << result.submission.hashMs
                      << " wait_ms=" << result.submission.waitMs << " submit_ms=" << result.submitMs
                      << "\n"
                      << std::flush;
        }
        if (batchesDone == 1 && !printer.printedAny()) {
            printer.maybePrint(true, totals());
        }
    }

    // Hashes the group's records in one call and queues one share body per batch. A stop cuts
    // the group short: a batch then reports the shares among its records that were hashed
    // (none at all for a batch not reached), and its other records are simply not reported.
    void processHashGroup(PoolWorkPipeline& pipeline, const std::vector<FetchedBatch>& group) {
        const Common::SteadyTime start = Common::steadyNow();
        const double waitMs = Common::millisecondsOf(start - groupEnd);

        // The group's records, joined in batch order into the hasher's packed form.
        packed.clear();
        for (const FetchedBatch& batch : group) {
            packed.insert(packed.end(), batch.records.begin(), batch.records.end());
        }
        // A pool thread's failure ends the run: the group is cut short as by a stop.
        const std::size_t hashed = hasher.hashPacked(
            packed, hashes, [this] { return stopped.stopRequested() || failures.failure(); });
        const double hashMs = Common::millisecondsOf(Common::steadyNow() - start);
        recordsHashed += hashed;

        if (options.diagnostic) {
            std::cout << "diagnostic hash_group_jobs=" << group.size()
                      << " hash_group_records=" << hashed << " hash_ms=" << hashMs << "\n"
                      << std::flush;
        }

        const double perRecordMs = hashed == 0 ? 0.0 : hashMs / static_cast<double>(hashed);
        std::size_t first = 0;
        for (std::size_t b = 0; b < group.size(); ++b) {
            const FetchedBatch& batch = group[b];
            const Common::JsonValue& reply = batch.reply;
            const std::size_t count = batch.records.size() / kWorkRecordSize;
            const std::size_t batchHashed = first >= hashed ? 0 : std::min(count, hashed - first);
            // Checked when the batch arrived; these reads cannot fail any more.
            const PresignedBatchTerms terms = readPresignedBatchTerms(reply);
            currentHeight = terms.height;

            std::vector<PresignedShare> shares;
            if (batchHashed != 0) {
                shares = collectPresignedShares(hashes, first, batchHashed,
                                                static_cast<uint64_t>(terms.difficulty));
            }
            ShareSubmission submission;
            submission.body = buildPresignedShareRequest(reply["job"], shares);

            if (options.diagnostic) {
                std::cout << "transport http_ms=" << readReplyMilliseconds(reply, "http_ms")
                          << " json_ms=" << readReplyMilliseconds(reply, "json_ms")
                          << " server_ms=" << readReplyMilliseconds(reply, "server_ms") << "\n"
                          << std::flush;
            }

            submission.height = terms.height;
            submission.recordCount = static_cast<uint32_t>(count);
            submission.shareCount = static_cast<uint32_t>(shares.size());
            sharesAwaitingAck += submission.shareCount;
            submission.hashMs = static_cast<double>(batchHashed) * perRecordMs;
            submission.workMs = batch.fetchMs;
            submission.waitMs = b == 0 ? waitMs : 0.0;
            pipeline.queueSubmission(std::move(submission));
            first += count;
        }
    }

    static bool isDuplicateAnswer(const Common::JsonValue& reply) {
        return reply.isObject() && reply.contains("status") && reply["status"].isString() &&
               reply["status"].getString() == "duplicate";
    }

    PoolRoster roster;
    const Common::Clock& clock;  // the roster's: every time rule of the run reads it
    const PresignedRunOptions& options;
    Common::StopSource runStop;  // shares options.stop's state
    const Common::StopToken stopped;
    const Common::JsonValue baseRequest;
    PoolParallelHasher hasher;
    PresignedStatusPrinter printer;
    const Monitoring::HashingScope hashing;  // after the hasher: detaches before it goes
    ThreadFailures failures;                 // before every thread that reports to it
    const System::PulseScope pulse;          // the same for the service watchdog
    PoolWorkPipelineSettings pipelineSettings;
    // A preferred pool's batch from a return probe, to be hashed by the pipeline against it.
    ProbeHandover<FetchedBatch> probeBatches;
    // After what their listeners reach (this run's members), so they end before those.
    ListenerRegistration switchReport;
    ListenerRegistration notifySwitch;
    std::unique_ptr<PoolReturnProbe> returnProbe;
    std::map<std::size_t, std::vector<ShareSubmission>> carried;
    // One pipeline per left pool with bodies to send (see sendToLeftPools). Changed on the run
    // thread only; the return probe takes bodies from it (see proveShares).
    Common::Mutex leftPoolsMutex;
    std::map<std::size_t, std::unique_ptr<PoolWorkPipeline>> leftPools GUARDED_BY(leftPoolsMutex);
    // The return probe's sent bodies until the run thread takes them (see takeProvedShares).
    Common::Mutex provedMutex;
    std::vector<ShareResult> provedAnswers GUARDED_BY(provedMutex);
    std::vector<std::pair<std::size_t, ShareSubmission>> provedBack GUARDED_BY(provedMutex);
    uint64_t provedRefused GUARDED_BY(provedMutex) = 0;  // shares of refused bodies
    // The reconnect pause's wait: only its clock ends it (a stop is seen within a step).
    Common::Mutex pauseMutex;
    std::condition_variable pauseWake;

    uint32_t batchesDone = 0;
    uint64_t recordsHashed = 0;
    ShareTally shareTotals;
    int64_t currentHeight = 0;
    Common::SteadyTime groupEnd{};
    uint64_t sharesAwaitingAck = 0;  // in bodies of this pipeline not yet acknowledged
    Common::SteadyTime statusSentAt = clock.now();
    uint64_t recordsAtStatus = 0;

    std::vector<unsigned char> packed;  // reused packed records of each group
    std::vector<Crypto::Hash> hashes;   // reused result of each group
};

}  // namespace

std::string presignedGivenUpMessage(std::size_t bodies, uint64_t records, uint64_t shares) {
    return "share bodies given up unanswered: " + std::to_string(bodies) + " (" +
           std::to_string(records) + " records, " + std::to_string(shares) + " shares)";
}

int runPresigned(std::vector<RosterPool> pools, const PresignedRunOptions& options) {
    PresignedRun run(std::move(pools), options);
    return run.run();
}

}  // namespace Mining
