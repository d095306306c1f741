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
using Tavrin::PresignedBatchTerms;
using Tavrin::PresignedShare;
using Tavrin::readPresignedBatchTerms;
using Tavrin::readReplyMilliseconds;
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
          printer(options.statusInterval, std::cout) {}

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
        const uint64_t accepted =
            applyPresignedAcknowledgement(reply, result.submission.shareCount, shareTotals);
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
        const int64_t start = steadyNanoseconds();
        const double waitMs = (start - groupEnd) * 0.000001;

        // The group's records, joined in batch order into the hasher's packed form.
        packed.clear();
        for (const FetchedBatch& batch : group) {
            packed.insert(packed.end(), batch.records.begin(), batch.records.end());
        }
        const std::size_t hashed = hasher.hashPacked(packed, hashes, stopRequestedBySignal);
        const double hashMs = (steadyNanoseconds() - start) * 0.000001;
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
            submission.hashMs = static_cast<double>(batchHashed) * perRecordMs;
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

    uint32_t batchesDone = 0;
    uint64_t recordsHashed = 0;
    ShareTally shareTotals;
    int64_t currentHeight = 0;
    int64_t groupEnd = 0;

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
