#include "mining/share_submitter.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "common/string_tools.h"
#include "mining/console.h"
#include "mining/steady_time.h"

namespace {

// Waits under `lock` until a batch may be taken, then takes it. Returns false when the
// submitters are stopping and nothing is left.
bool takeBatch(LocalSignShareState& state, std::unique_lock<std::mutex>& lock, ShareBatch& out) {
    for (;;) {
        if (state.shareQueue.empty()) {
            if (state.submittersStop) {
                return false;
            }
            state.shareReady.wait(lock);
            continue;
        }
        const ShareBatch& front = state.shareQueue.front();
        const std::int64_t due =
            front.createdAt + static_cast<std::int64_t>(state.shareBatchDelayMs) * 1'000'000;
        if (state.submittersStop || state.shareQueue.size() > 1 ||
            front.shares.size() >= kMaxSharesPerBatch || steadyNanoseconds() >= due) {
            break;
        }
        state.shareReady.wait_until(lock, steadyTimePoint(due));
    }
    out = std::move(state.shareQueue.front());
    state.shareQueue.pop_front();
    state.pendingShares -= out.shares.size();
    state.lastSendProgress = steadyNanoseconds();
    return true;
}

// Posts one batch, retrying transport failures every 250 ms until the batch is too old.
void sendBatch(const ConnectionFactory& connectionFactory,
               std::unique_ptr<PoolConnection>& connection, LocalSignShareState& state,
               const ShareBatch& batch) {
    for (;;) {
        try {
            if (!connection) {
                connection = connectionFactory();
            }
            const Common::JsonValue reply = connection->request(
                "/share", buildLocalSignShareRequest(batch.jobId, batch.shares));
            // A pool cannot accept more shares than it was sent; a larger figure would
            // overstate the rig's accepted count.
            const std::uint64_t accepted = readLocalSignAccepted(reply);
            const std::uint64_t sent = batch.shares.size();
            state.sharesAccepted.fetch_add(accepted < sent ? accepted : sent);
            return;
        } catch (const PoolTransportError& error) {
            connection.reset();
            if (steadyNanoseconds() - batch.createdAt > kShareBatchMaxAgeNs) {
                logShareError(state.shareErrorLog,
                              std::string("share scadute dopo retry: ") + error.what());
                return;
            }
            logShareError(state.shareErrorLog,
                          std::string("invio share in retry: ") + error.what());
            std::this_thread::sleep_for(std::chrono::nanoseconds(kShareRetryDelayNs));
        } catch (const std::exception& error) {
            connection.reset();
            logShareError(state.shareErrorLog,
                          std::string("lotto share rifiutato: ") + error.what());
            return;
        }
    }
}

}  // namespace

void logShareError(ShareErrorLog& log, const std::string& message) {
    std::lock_guard<std::mutex> lock(log.logMutex);
    const std::int64_t now = steadyNanoseconds();
    if (log.lastLogAt != 0 && now - log.lastLogAt <= kShareErrorLogIntervalNs) {
        return;
    }
    printStampedLine(log.stream != nullptr ? *log.stream : std::cerr, message);
    log.lastLogAt = now;
}

void queueShare(LocalSignShareState& state, const std::string& jobId, std::int64_t nonce,
                const std::array<unsigned char, 3309>& signature, const Crypto::Hash& pow) {
    // Encode before locking so the critical section stays a queue append.
    ShareRecord record{nonce, Common::toHex(signature.data(), signature.size()),
                       Common::toHex(pow.data(), pow.size())};
    {
        std::lock_guard<std::mutex> lock(state.shareMutex);
        if (state.submittersStop) {
            return;
        }
        if (state.shareQueue.empty() || state.shareQueue.back().jobId != jobId ||
            state.shareQueue.back().shares.size() >= kMaxSharesPerBatch) {
            state.shareQueue.push_back(ShareBatch{jobId, {}, steadyNanoseconds()});
        }
        state.shareQueue.back().shares.push_back(std::move(record));
        ++state.pendingShares;
    }
    state.shareReady.notify_one();
}

void runShareSubmitter(const ConnectionFactory& connectionFactory, LocalSignShareState& state) {
    std::unique_ptr<PoolConnection> connection;
    try {
        connection = connectionFactory();
    } catch (...) {
        // Started without a connection; the first send makes one.
    }
    try {
        for (;;) {
            ShareBatch batch;
            {
                std::unique_lock<std::mutex> lock(state.shareMutex);
                if (!takeBatch(state, lock, batch)) {
                    return;
                }
            }
            sendBatch(connectionFactory, connection, state, batch);
        }
    } catch (const std::exception& error) {
        // Only a broken lock or allocation can get here; the thread must not take the
        // process down with it.
        logShareError(state.shareErrorLog, error.what());
    } catch (...) {
    }
}

void stopShareSubmitters(LocalSignShareState& state) {
    {
        std::lock_guard<std::mutex> lock(state.shareMutex);
        state.submittersStop = true;
    }
    state.shareReady.notify_all();
}
