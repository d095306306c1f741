#include "mining/presigned/run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/stop_signal.h"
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
using Tavrin::ConnectionFactory;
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

// While no work is queued the run looks at the stop flag at least this often.
constexpr auto kWorkWait = std::chrono::milliseconds(50);
// The pause before a new pipeline, slept in steps so that a stop request cuts it short.
constexpr int kReconnectSteps = 20;
constexpr auto kReconnectStep = std::chrono::milliseconds(100);

bool stopRequestedBySignal() {
    return Common::stopSignalled.load() != 0;
}

// A preferred pool's batch from a return probe, to be hashed by the pipeline against it.
struct ProbeBatch {
    std::size_t pool = 0;
    FetchedBatch batch;
};

class PresignedRun {
  public:
    PresignedRun(std::vector<RosterPool> pools, const std::string& address,
                 const std::string& worker, const PresignedRunOptions& options,
                 PoolRosterSettings rosterSettings)
        : roster(std::move(pools), withShareAnswers(rosterSettings)),
          options(options),
          baseRequest(buildPresignedBaseRequest(options.batch, address, worker)),
          hasher(options.threads),
          printer(options.statusInterval, std::cout),
          hashing(options.monitor, {[this] { return hasher.attemptsSnapshot(); }, {}}),
          pulse(options.notifier, [this] { return threadPulses(); }) {
        pipelineSettings.log = rosterSettings.log;
        reportPoolSwitches(roster, options.monitor);
        if (options.notifier != nullptr) {
            roster.addSwitchListener([this](std::size_t current) {
                this->options.notifier->poolSwitched(roster.pool(current).label);
            });
        }
        if (roster.size() > 1) {
            returnProbe = std::make_unique<PoolReturnProbe>(
                roster, [this] { return buildPresignedWorkRequest(baseRequest, nextRequestId()); },
                [this](std::size_t pool, Common::JsonValue& reply) {
                    std::string records = takePresignedRecords(reply, this->options.batch);
                    probeBatches.put(ProbeBatch{pool, FetchedBatch{reply, std::move(records), 0}});
                    return true;
                },
                probeDeadline);
        }
    }

    ~PresignedRun() {
        probeDeadline.store(Common::steadyNow());
        returnProbe.reset();
    }

    int run() {
        // The hashing threads are started: a pool outage must not hold READY back.
        if (options.notifier != nullptr) {
            options.notifier->ready();
        }
        while (!stopRequestedBySignal() && !limitReached()) {
            statusLoopTurned();
            std::vector<FetchedBatch> firstWork;
            const std::size_t pool = takeProbedWork(firstWork);
            const uint32_t doneBefore = batchesDone;
            try {
                runPipeline(pool, std::move(firstWork));
            } catch (const std::exception& error) {
                if (options.batches != 0) {
                    throw;
                }
                // A pool that fails pipeline after pipeline is left for the next one at once.
                if (roster.pipelineFailed(pool, batchesDone != doneBefore, Common::steadyNow())) {
                    continue;
                }
                printStampedLine(std::cerr, presignedReconnectMessage(error.what()));
                for (int step = 0; step < kReconnectSteps && !stopRequestedBySignal(); ++step) {
                    std::this_thread::sleep_for(kReconnectStep);
                    statusLoopTurned();
                }
            }
        }
        if (options.notifier != nullptr) {
            options.notifier->stopping();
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

    bool limitReached() const { return options.batches != 0 && batchesDone >= options.batches; }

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
        const Common::SteadyTime now = Common::steadyNow();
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
        if (std::optional<ProbeBatch> probed = probeBatches.take()) {
            if (roster.returnTo(probed->pool, Common::steadyNow())) {
                firstWork.push_back(std::move(probed->batch));
                return probed->pool;
            }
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
            keepUnanswered(pool, pipeline.takeUnanswered());
            throw;
        }
        // A pool the rig left for being silent is not waited for: the next pool's work comes
        // first. Going back to a preferred pool leaves a live one: it gets its answers as usual.
        pipeline.shutdown(roster.current() > pool);
        keepUnanswered(pool, pipeline.takeUnanswered());
    }

    void minePipeline(PoolWorkPipeline& pipeline, std::size_t pool) {
        groupEnd = Common::steadyNow();
        // The answers to an earlier pipeline's bodies are gone with it.
        sharesAwaitingAck = 0;
        std::vector<FetchedBatch> group;
        // Another current pool (a failover, or a preferred pool answering a probe) ends it.
        while (!stopRequestedBySignal() && !limitReached() && roster.current() == pool &&
               !probeBatches.waiting()) {
            ShareResult result;
            while (pipeline.takeResult(result)) {
                processAcknowledgement(result);
            }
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
        if (stopRequestedBySignal() || bodies.empty()) {
            return;
        }
        std::vector<ShareSubmission>& kept = carried[pool];
        for (ShareSubmission& body : bodies) {
            kept.push_back(std::move(body));
        }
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
        const double waitMs = std::chrono::duration<double, std::milli>(start - groupEnd).count();

        // The group's records, joined in batch order into the hasher's packed form.
        packed.clear();
        for (const FetchedBatch& batch : group) {
            packed.insert(packed.end(), batch.records.begin(), batch.records.end());
        }
        const std::size_t hashed = hasher.hashPacked(packed, hashes, stopRequestedBySignal);
        const double hashMs =
            std::chrono::duration<double, std::milli>(Common::steadyNow() - start).count();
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
    const PresignedRunOptions& options;
    const Common::JsonValue baseRequest;
    PoolParallelHasher hasher;
    PresignedStatusPrinter printer;
    const Monitoring::HashingScope hashing;  // after the hasher: detaches before it goes
    const System::PulseScope pulse;          // the same for the service watchdog
    PoolWorkPipelineSettings pipelineSettings;
    Tavrin::RequestDeadline probeDeadline{Tavrin::kNoRequestDeadline};
    Handover<ProbeBatch> probeBatches;
    std::unique_ptr<PoolReturnProbe> returnProbe;
    std::map<std::size_t, std::vector<ShareSubmission>> carried;

    uint32_t batchesDone = 0;
    uint64_t recordsHashed = 0;
    ShareTally shareTotals;
    int64_t currentHeight = 0;
    Common::SteadyTime groupEnd{};
    uint64_t sharesAwaitingAck = 0;  // in bodies of this pipeline not yet acknowledged
    Common::SteadyTime statusSentAt = Common::steadyNow();
    uint64_t recordsAtStatus = 0;

    std::vector<unsigned char> packed;  // reused packed records of each group
    std::vector<Crypto::Hash> hashes;   // reused result of each group
};

}  // namespace

int runPresigned(const ConnectionFactory& factory, const std::string& address,
                 const std::string& worker, const PresignedRunOptions& options) {
    return runPresigned({RosterPool{"", factory}}, address, worker, options);
}

int runPresigned(std::vector<RosterPool> pools, const std::string& address,
                 const std::string& worker, const PresignedRunOptions& options,
                 PoolRosterSettings rosterSettings) {
    PresignedRun run(std::move(pools), address, worker, options, rosterSettings);
    return run.run();
}

}  // namespace Mining
