#include "mining/local_sign/share_submitter.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "common/string_tools.h"
#include "mining/console.h"
#include "mining/steady_time.h"

using Pow::Signature;
using Tavrin::buildLocalSignShareRequest;
using Tavrin::ConnectionFactory;
using Tavrin::PoolConnection;
using Tavrin::PoolTransportError;
using Tavrin::readLocalSignAccepted;

namespace Mining {

namespace {

void countAnswered(LocalSignShareState& state, std::uint64_t accepted, std::uint64_t sent) {
    if (state.monitor != nullptr) {
        state.monitor->countShares({accepted, sent - accepted, 0});
    }
}

void countDropped(LocalSignShareState& state, std::uint64_t count) {
    if (state.monitor != nullptr) {
        state.monitor->countDroppedShares(count);
    }
}

// Posts one batch, retrying transport failures after a growing pause until the batch is too old.
// Once the submitters are stopping, attempts go on at the base pace until the stop deadline.
void sendBatch(const ConnectionFactory& connectionFactory,
               std::unique_ptr<PoolConnection>& connection, LocalSignShareState& state,
               RetryBackoff& backoff, const ShareBatch& batch) {
    std::string lastError;
    for (;;) {
        if (std::chrono::nanoseconds(steadyNanoseconds() - batch.createdAt) >=
            state.settings.maxBatchAge) {
            // Checked before each attempt: an expired batch is not worth another request.
            logShareError(state.shareErrorLog, lastError.empty()
                                                   ? std::string("share scadute in coda")
                                                   : "share scadute dopo retry: " + lastError);
            countDropped(state, batch.shares.size());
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
            // The reply counts only the accepted shares: the others were rejected.
            countAnswered(state, accepted < sent ? accepted : sent, sent);
            backoff.reset();
            return;
        } catch (const PoolTransportError& error) {
            connection.reset();
            lastError = error.what();
            const bool stopping = state.queue.stopped();
            const std::int64_t base = state.settings.backoff.baseNs;
            if (stopping && steadyNanoseconds() + base >= state.stopDeadline.load()) {
                logShareError(state.shareErrorLog,
                              std::string("share scartate allo stop: ") + error.what());
                countDropped(state, batch.shares.size());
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
            // The stop cuts the pause short: the batch then gets another attempt at once.
            state.queue.waitForStop(steadyNanoseconds() + delay);
        } catch (const std::exception& error) {
            connection.reset();
            logShareError(state.shareErrorLog,
                          std::string("lotto share rifiutato: ") + error.what());
            countAnswered(state, 0, batch.shares.size());
            return;
        }
    }
}

// Counts dropped shares and prints the drop line unless one was printed less than the log's
// interval ago.
void logDroppedShares(ShareDropLog& log, std::uint64_t count) {
    std::lock_guard<std::mutex> lock(log.logMutex);
    log.unreported += count;
    const std::int64_t now = steadyNanoseconds();
    if (log.lastLogAt != 0 && std::chrono::nanoseconds(now - log.lastLogAt) < log.interval) {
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
    if (log.lastLogAt != 0 && std::chrono::nanoseconds(now - log.lastLogAt) < log.interval) {
        return;
    }
    printStampedLine(log.stream != nullptr ? *log.stream : std::cerr, message);
    log.lastLogAt = now;
}

std::string shareDropMessage(std::uint64_t count) {
    return "coda share piena: scartate le " + std::to_string(count) + " share meno recenti";
}

void queueShare(LocalSignShareState& state, const std::string& jobId, std::int64_t nonce,
                const Signature& signature, const Crypto::Hash& pow) {
    // Encode before queueing so the queue's critical section stays an append.
    ShareRecord record{nonce, Common::toHex(signature.data(), signature.size()),
                       Common::toHex(pow.data(), pow.size())};
    const std::uint64_t dropped = state.queue.push(jobId, std::move(record), steadyNanoseconds());
    if (dropped != 0) {
        logDroppedShares(state.shareDropLog, dropped);
        countDropped(state, dropped);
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
            if (!state.queue.take(batch)) {
                return;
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
    // The deadline is in place before the queue stops, so a submitter that sees the stop sees
    // the deadline too. A later call keeps the first deadline.
    if (!state.queue.stopped()) {
        state.stopDeadline.store(steadyNanoseconds() + state.settings.stopDeadline.count());
    }
    state.queue.stop();
}

}  // namespace Mining
