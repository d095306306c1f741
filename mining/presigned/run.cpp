#include "mining/presigned/run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "common/stop_signal.h"
#include "crypto/hash.h"
#include "mining/console.h"
#include "mining/presigned/batch.h"
#include "mining/presigned/pool_parallel_hasher.h"
#include "mining/presigned/pool_work_pipeline.h"
#include "mining/presigned/status_printer.h"
#include "mining/steady_time.h"
#include "pool/pool_messages.h"

using Tavrin::buildPresignedBaseRequest;
using Tavrin::buildPresignedShareRequest;
using Tavrin::ConnectionFactory;
using Tavrin::kWorkRecordSize;
using Tavrin::PresignedShare;
using Tavrin::ShareTally;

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

class PresignedRun {
  public:
    PresignedRun(const ConnectionFactory& factory, const std::string& address,
                 const std::string& worker, const PresignedRunOptions& options)
        : factory(factory),
          options(options),
          baseRequest(buildPresignedBaseRequest(options.batch, address, worker)),
          hasher(options.threads),
          printer(options.statusInterval, std::cout),
          hashing(options.monitor, {[this] { return hasher.attemptsSnapshot(); }, {}}) {}

    int run() {
        while (!stopRequestedBySignal() && !limitReached()) {
            try {
                runPipeline();
            } catch (const std::exception& error) {
                if (options.batches != 0) {
                    throw;
                }
                printStampedLine(std::cerr, presignedReconnectMessage(error.what()));
                for (int step = 0; step < kReconnectSteps && !stopRequestedBySignal(); ++step) {
                    std::this_thread::sleep_for(kReconnectStep);
                }
            }
        }
        printer.maybePrint(true, totals());
        return 0;
    }

  private:
    bool limitReached() const { return options.batches != 0 && batchesDone >= options.batches; }

    PresignedTotals totals() const {
        PresignedTotals shown;
        shown.attempts = recordsHashed;
        shown.shares = shareTotals;
        shown.height = currentHeight;
        return shown;
    }

    // One pipeline from construction to destruction; its destructor releases unhashed work and
    // sends what is queued, also while an exception leaves.
    void runPipeline() {
        const unsigned batchesWanted = options.batches == 0 ? 0 : options.batches - batchesDone;
        PoolWorkPipeline pipeline(factory, baseRequest, batchesWanted, options.serial,
                                  options.prefetch);
        groupEnd = steadyNanoseconds();
        // The answers to an earlier pipeline's bodies are gone with it.
        sharesAwaitingAck = 0;
        std::vector<FetchedBatch> group;
        while (!stopRequestedBySignal() && !limitReached()) {
            ShareResult result;
            while (pipeline.takeResult(result)) {
                processAcknowledgement(result);
            }
            if (limitReached()) {
                break;
            }
            printer.maybePrint(false, totals());
            if (options.monitor != nullptr) {
                options.monitor->setProgress(currentHeight, sharesAwaitingAck);
            }
            if (!pipeline.takeWork(group, PoolParallelHasher::kMaxRecords)) {
                pipeline.waitForChange(kWorkWait);
                continue;
            }
            processHashGroup(pipeline, group);
            groupEnd = steadyNanoseconds();
        }
    }

    void processAcknowledgement(const ShareResult& result) {
        ++batchesDone;
        const Common::JsonValue& reply = result.reply;
        const ShareTally before = shareTotals;
        const uint64_t accepted =
            applyPresignedAcknowledgement(reply, result.submission.shareCount, shareTotals);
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

    void processHashGroup(PoolWorkPipeline& pipeline, const std::vector<FetchedBatch>& group) {
        const int64_t start = steadyNanoseconds();
        const double waitMs = (start - groupEnd) * 0.000001;

        // The group's records, joined in batch order into the hasher's packed form.
        packed.clear();
        for (const FetchedBatch& batch : group) {
            packed.insert(packed.end(), batch.records.begin(), batch.records.end());
        }
        const std::size_t records = packed.size() / kWorkRecordSize;
        hasher.hashPacked(packed, hashes);
        const double hashMs = (steadyNanoseconds() - start) * 0.000001;
        recordsHashed += records;

        if (options.diagnostic) {
            std::cout << "diagnostic hash_group_jobs=" << group.size()
                      << " hash_group_records=" << records << " hash_ms=" << hashMs << "\n"
                      << std::flush;
        }

        const double perRecordMs = hashMs / static_cast<double>(records);
        std::size_t first = 0;
        for (std::size_t b = 0; b < group.size(); ++b) {
            const FetchedBatch& batch = group[b];
            const Common::JsonValue& reply = batch.reply;
            const std::size_t count = batch.records.size() / kWorkRecordSize;
            const int64_t height = reply["height"].getInteger();
            const int64_t difficulty = reply["difficulty"].getInteger();
            currentHeight = height;

            const std::vector<PresignedShare> shares =
                collectPresignedShares(hashes, first, count, static_cast<uint64_t>(difficulty));
            ShareSubmission submission;
            submission.body = buildPresignedShareRequest(reply["job"], shares);

            if (options.diagnostic) {
                const double serverMs =
                    reply.contains("server_ms") ? reply["server_ms"].getReal() : 0.0;
                std::cout << "transport http_ms=" << reply["http_ms"].getReal()
                          << " json_ms=" << reply["json_ms"].getReal() << " server_ms=" << serverMs
                          << "\n"
                          << std::flush;
            }

            submission.height = height;
            submission.recordCount = static_cast<uint32_t>(count);
            submission.shareCount = static_cast<uint32_t>(shares.size());
            sharesAwaitingAck += submission.shareCount;
            submission.hashMs = static_cast<double>(count) * perRecordMs;
            submission.workMs = batch.fetchMs;
            submission.waitMs = b == 0 ? waitMs : 0.0;
            pipeline.queueSubmission(std::move(submission));
            first += count;
        }
    }

    const ConnectionFactory& factory;
    const PresignedRunOptions& options;
    const Common::JsonValue baseRequest;
    PoolParallelHasher hasher;
    PresignedStatusPrinter printer;
    const Monitoring::HashingScope hashing;  // after the hasher: detaches before it goes

    uint32_t batchesDone = 0;
    uint64_t recordsHashed = 0;
    ShareTally shareTotals;
    int64_t currentHeight = 0;
    int64_t groupEnd = 0;
    uint64_t sharesAwaitingAck = 0;  // in bodies of this pipeline not yet acknowledged

    std::vector<unsigned char> packed;  // reused packed records of each group
    std::vector<Crypto::Hash> hashes;   // reused result of each group
};

}  // namespace

int runPresigned(const ConnectionFactory& factory, const std::string& address,
                 const std::string& worker, const PresignedRunOptions& options) {
    PresignedRun run(factory, address, worker, options);
    return run.run();
}

}  // namespace Mining
