#include "mining/local_sign/share_submitter.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/steady_clock.h"
#include "common/string_tools.h"
#include "mining/console.h"
#include "mining/pool_exchange.h"

using Pow::Signature;
using Tavrin::buildLocalSignShareRequest;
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

// Posts one batch to its pool through the exchange: outages are tried again after a growing
// pause until the batch is too old; once the submitters are stopping, at the base pace until
// the stop deadline. A batch whose pool the run has left meanwhile goes back to the queue, also
// from the middle of a request, which lets one submitter at a time work for left pools.
void sendBatch(PoolExchange& exchange, LocalSignShareState& state, ShareBatch& batch) {
    PoolExchange::Request request;
    request.pool = batch.pool;
    request.path = "/share";
    request.body = buildLocalSignShareRequest(batch.jobId, batch.shares);
    request.takeReply = [&](Common::JsonValue& reply) {
        // A pool cannot accept more shares than it was sent; a larger figure would overstate
        // the rig's accepted count.
        const std::uint64_t accepted = readLocalSignAccepted(reply);
        const std::uint64_t sent = batch.shares.size();
        state.sharesAccepted.fetch_add(accepted < sent ? accepted : sent);
        state.sharesRejected.fetch_add(accepted < sent ? sent - accepted : 0);
        // The reply counts only the accepted shares: the others were rejected.
        countAnswered(state, accepted < sent ? accepted : sent, sent);
    };
    // Checked before each attempt: an expired batch is not worth another request.
    bool givenBack = false;
    auto mustGiveBack = [&] { return !state.queue.stopped() && !state.queue.maySend(batch); };
    request.keepTrying = [&] {
        if (state.queue.clock().now() - batch.createdAt >= state.settings.maxBatchAge) {
            return false;
        }
        givenBack = mustGiveBack();
        return !givenBack;
    };
    // And while a request runs: a pool the run has left must not hold this submitter, however
    // slowly it answers; after the grace the batch goes back to the one taker for left pools.
    // Timed on the real clock, as the request itself is.
    std::optional<Common::SteadyTime> leftAt;
    request.cut = [&] {
        if (givenBack) {
            return true;
        }
        if (!mustGiveBack()) {
            leftAt.reset();
            return false;
        }
        const Common::SteadyTime now = Common::steadyNow();
        if (!leftAt) {
            leftAt = now;
        }
        givenBack = now - *leftAt >= state.settings.leftPoolGrace;
        return givenBack;
    };
    request.stopping = [&] { return state.queue.stopped(); };

    const PoolExchange::Result result = exchange.send(request);
    if (givenBack) {
        state.queue.giveBack(std::move(batch));
        batch = ShareBatch{};
        return;
    }
    switch (result.outcome) {
        case PoolExchange::Outcome::answered:
        case PoolExchange::Outcome::stopped:
            return;
        case PoolExchange::Outcome::gaveUp:
            printRateLimited(state.shareErrorLog,
                             result.lastError.empty()
                                 ? std::string("share scadute in coda")
                                 : "share scadute dopo retry: " + result.lastError);
            countDropped(state, batch.shares.size());
            return;
        case PoolExchange::Outcome::refused:
            printRateLimited(state.shareErrorLog, "lotto share rifiutato: " + result.lastError);
            countAnswered(state, 0, batch.shares.size());
            return;
        case PoolExchange::Outcome::cutAtStop:
            printRateLimited(state.shareErrorLog, "share scartate allo stop: " + result.lastError);
            countDropped(state, batch.shares.size());
            return;
    }
}

}  // namespace

std::string shareDropMessage(std::uint64_t count) {
    return "coda share piena: scartate le " + std::to_string(count) + " share meno recenti";
}

void reportDroppedShares(RateLimitedLog& log, bool atStop) {
    reportTally(log, shareDropMessage, atStop);
}

void queueShare(LocalSignShareState& state, std::size_t pool, const std::string& jobId,
                std::int64_t nonce, const Signature& signature, const Crypto::Hash& pow) {
    // Encode before queueing so the queue's critical section stays an append.
    ShareRecord record{nonce, Common::toHex(signature.data(), signature.size()),
                       Common::toHex(pow.data(), pow.size())};
    const std::uint64_t dropped =
        state.queue.push(pool, jobId, std::move(record), state.queue.clock().now());
    if (dropped != 0) {
        tallyRateLimited(state.shareDropLog, dropped, shareDropMessage);
        countDropped(state, dropped);
    }
}

void runShareSubmitter(PoolRoster& roster, LocalSignShareState& state) {
    try {
        if (state.failures != nullptr) {
            state.failures->faultPoint("share submitter");
        }
        FailureLines lines =
            FailureLines::rateLimited("invio share in retry: ", state.shareErrorLog);
        PoolExchange exchange(
            roster, PoolExchangeRules{state.settings.backoff, StopRule::drainUntilDeadline, false},
            lines, Tavrin::RequestStop{state.stop, state.settings.stopDeadline},
            [&state](Common::SteadyTime until) {
                // The stop cuts the pause short: the batch then gets another attempt at once;
                // so does a switch of pool, after which a batch of the pool left goes back to
                // the queue.
                return !state.queue.waitForStopOrSwitch(until);
            });
        for (;;) {
            ShareBatch batch;
            if (!state.queue.take(batch)) {
                return;
            }
            sendBatch(exchange, state, batch);
            state.queue.done(batch);  // nothing for a batch given back
        }
    } catch (...) {
        // Only a broken lock or allocation can get here. The run ends on it: a rig whose shares
        // no longer go out must not mine on.
        if (state.failures != nullptr) {
            state.failures->record("share submitter", std::current_exception());
        }
    }
}

ShareProof proveWithStrandedBatch(PoolRoster& roster, LocalSignShareState& state, std::size_t pool,
                                  const Common::StopToken& stop) {
    const Common::SteadyTime oldestKept = state.queue.clock().now() - state.settings.maxBatchAge;
    ShareBatch batch;
    if (!state.queue.takeStranded(pool, oldestKept, batch)) {
        return state.queue.holdsBatchOf(pool, oldestKept) ? ShareProof::unanswered
                                                          : ShareProof::noBatch;
    }
    const std::uint64_t sent = batch.shares.size();
    try {
        std::unique_ptr<Tavrin::PoolConnection> connection = roster.pool(pool).factory();
        Common::JsonValue reply =
            connection->request("/share", buildLocalSignShareRequest(batch.jobId, batch.shares),
                                Tavrin::RequestStop{stop});
        roster.answered(pool, "/share");
        const std::uint64_t accepted = std::min(readLocalSignAccepted(reply), sent);
        state.sharesAccepted.fetch_add(accepted);
        countAnswered(state, accepted, sent);
    } catch (const Tavrin::PoolTransportError& error) {
        roster.failed(pool, error.what(), "/share");
        state.queue.giveBack(std::move(batch));
        return ShareProof::unanswered;
    } catch (const std::exception& error) {
        // A refusal is an answer: the pool reads its shares again.
        roster.answered(pool, "/share");
        printRateLimited(state.shareErrorLog,
                         "lotto share rifiutato: " + std::string(error.what()));
        countAnswered(state, 0, sent);
    }
    state.queue.done(batch);
    return ShareProof::answered;
}

void stopShareSubmitters(LocalSignShareState& state) {
    state.queue.stop();
    reportDroppedShares(state.shareDropLog, true);
}

}  // namespace Mining
