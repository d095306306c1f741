#include "mining/local_sign/share_submitter.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "common/string_tools.h"
#include "mining/console.h"
#include "mining/steady_time.h"

using Pow::kSignatureSize;

namespace Mining {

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

// Posts one batch, retrying transport failures after a growing pause until the batch is too old.
// Once the submitters are stopping, attempts go on at the base pace until the stop deadline.
void sendBatch(const ConnectionFactory& connectionFactory,
               std::unique_ptr<PoolConnection>& connection, LocalSignShareState& state,
               RetryBackoff& backoff, const ShareBatch& batch) {
    std::string lastError;
    for (;;) {
        if (steadyNanoseconds() - batch.createdAt > state.settings.maxBatchAgeNs) {
            // Checked before each attempt: an expired batch is not worth another request.
            logShareError(state.shareErrorLog, lastError.empty()
                                                   ? std::string("share scadute in coda")
                                                   : "share scadute dopo retry: " + lastError);
            return;
        }
        try {
            if (!connection) {
                connection = connectionFactory();
            }
            const Common::JsonValue reply =
                connection->request("/share", buildLocalSignShareRequest(batch.jobId, batch.shares),
                                    &state.stopDeadline);
            // A pool cannot accept more shares than it was sent; a larger figure would
            // overstate the rig's accepted count.
            const std::uint64_t accepted = readLocalSignAccepted(reply);
            const std::uint64_t sent = batch.shares.size();
            state.sharesAccepted.fetch_add(accepted < sent ? accepted : sent);
            backoff.reset();
            return;
        } catch (const PoolTransportError& error) {
            connection.reset();
            lastError = error.what();
            std::unique_lock<std::mutex> lock(state.shareMutex);
            const bool stopping = state.submittersStop;
            lock.unlock();
            const std::int64_t base = state.settings.backoff.baseNs;
            if (stopping && steadyNanoseconds() + base >= state.stopDeadline.load()) {
                logShareError(state.shareErrorLog,
                              std::string("share scartate allo stop: ") + error.what());
                return;
            }
            logShareError(state.shareErrorLog,
                          std::string("invio share in retry: ") + error.what());
            if (stopping) {
                // Until the stop deadline a failed batch is tried again at the base pace.
                std::this_thread::sleep_for(std::chrono::nanoseconds(base));
                continue;
            }
            const std::int64_t delay = backoff.nextDelayNs(error.retryAfterMs);
            lock.lock();
            // The stop cuts the pause short: the batch then gets another attempt at once.
            state.stopChanged.wait_until(lock, steadyTimePoint(steadyNanoseconds() + delay),
                                         [&state] { return state.submittersStop; });
        } catch (const std::exception& error) {
            connection.reset();
            logShareError(state.shareErrorLog,
                          std::string("lotto share rifiutato: ") + error.what());
            return;
        }
    }
}

// Counts dropped shares and prints the drop line unless one was printed in the last 10 s.
void logDroppedShares(ShareDropLog& log, std::uint64_t count) {
    std::lock_guard<std::mutex> lock(log.logMutex);
    log.unreported += count;
    const std::int64_t now = steadyNanoseconds();
    if (log.lastLogAt != 0 && now - log.lastLogAt <= kShareErrorLogIntervalNs) {
        return;
    }
    printStampedLine(log.stream != nullptr ? *log.stream : std::cerr,
                     shareDropMessage(log.unreported));
    log.unreported = 0;
    log.lastLogAt = now;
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

std::string shareDropMessage(std::uint64_t count) {
    return "coda share piena: scartate le " + std::to_string(count) + " share meno recenti";
}

void queueShare(LocalSignShareState& state, const std::string& jobId, std::int64_t nonce,
                const std::array<unsigned char, kSignatureSize>& signature,
                const Crypto::Hash& pow) {
    // Encode before locking so the critical section stays a queue append.
    ShareRecord record{nonce, Common::toHex(signature.data(), signature.size()),
                       Common::toHex(pow.data(), pow.size())};
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(state.shareMutex);
        if (state.submittersStop) {
            return;
        }
        // A full queue loses its oldest shares: they are the likeliest to be stale anyway.
        const std::uint64_t bound = state.settings.maxPendingShares;
        while (bound != 0 && state.pendingShares >= bound && !state.shareQueue.empty()) {
            std::vector<ShareRecord>& oldest = state.shareQueue.front().shares;
            oldest.erase(oldest.begin());
            if (oldest.empty()) {
                state.shareQueue.pop_front();
            }
            --state.pendingShares;
            ++dropped;
        }
        state.droppedShares += dropped;
        if (state.shareQueue.empty() || state.shareQueue.back().jobId != jobId ||
            state.shareQueue.back().shares.size() >= kMaxSharesPerBatch) {
            state.shareQueue.push_back(ShareBatch{jobId, {}, steadyNanoseconds()});
        }
        state.shareQueue.back().shares.push_back(std::move(record));
        ++state.pendingShares;
    }
    state.shareReady.notify_one();
    if (dropped != 0) {
        logDroppedShares(state.shareDropLog, dropped);
    }
}

void runShareSubmitter(const ConnectionFactory& connectionFactory, LocalSignShareState& state) {
    std::unique_ptr<PoolConnection> connection;
    RetryBackoff backoff(state.settings.backoff);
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
            sendBatch(connectionFactory, connection, state, backoff, batch);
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
        if (!state.submittersStop) {
            state.stopDeadline.store(steadyNanoseconds() + state.settings.stopDeadlineNs);
        }
        state.submittersStop = true;
    }
    state.shareReady.notify_all();
    state.stopChanged.notify_all();
}

}  // namespace Mining
