#include "mining/pool_exchange.h"

#include <algorithm>
#include <optional>
#include <utility>

using Common::SteadyTime;
using Tavrin::PoolTransportError;

namespace Mining {

namespace {

// The text of a failure for the lines and the roster.
std::string failureText(const std::exception_ptr& failure, std::int64_t& retryAfterMs,
                        bool& outage) {
    retryAfterMs = -1;
    outage = false;
    try {
        std::rethrow_exception(failure);
    } catch (const PoolTransportError& error) {
        outage = true;
        retryAfterMs = error.retryAfterMs;
        return error.what();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "transport/compute error";
    }
}

constexpr const char* kWorkPath = "/work";

// The failure of a "/work" cut at the pool's outage deadline.
std::string noWorkText(std::chrono::nanoseconds outageLimit) {
    return "no work received for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(outageLimit).count()) +
           " s";
}

}  // namespace

PoolExchange::PoolExchange(PoolRoster& poolRoster, PoolExchangeRules exchangeRules,
                           FailureLines& failureLines, Tavrin::RequestStop requestStop,
                           WaitUntil wait)
    : roster(poolRoster),
      rules(exchangeRules),
      lines(failureLines),
      stop(std::move(requestStop)),
      waitUntil(std::move(wait)),
      clock(poolRoster.clock()),
      backoff(rules.backoff),
      connections(poolRoster.size()) {}

PoolExchange::~PoolExchange() = default;

void PoolExchange::disconnect() {
    for (auto& connection : connections) {
        connection.reset();
    }
}

std::exception_ptr PoolExchange::attempt(const Request& request, bool& outageCut) {
    std::unique_ptr<Tavrin::PoolConnection>& connection = connections.at(request.pool);
    // Work is what the rig mines on: only a reply taken as work shows the pool is of use.
    const bool work = request.path == kWorkPath;
    outageCut = false;
    const Tavrin::RequestCut cut = [&] {
        if (request.cut && request.cut()) {
            return true;
        }
        // A "/work" still running when the pool's silence runs out ends, so that the pool is
        // left on time even while its reply trickles in.
        outageCut = work && clock.now() >= roster.outageDeadline(request.pool);
        return outageCut;
    };
    Common::JsonValue made;
    if (request.makeBody) {
        made = request.makeBody();
    }
    const Common::JsonValue& body = request.makeBody ? made : request.body;
    Common::JsonValue reply;
    try {
        if (!connection) {
            connection = roster.pool(request.pool).factory();
        }
        reply = connection->request(request.path, body, stop, cut);
    } catch (const PoolTransportError&) {
        connection.reset();
        return std::current_exception();
    } catch (...) {
        // A refusal is an answer: the pool is up, it just will not take this request. A refused
        // "/work" still leaves the rig without work.
        connection.reset();
        if (!work) {
            roster.answered(request.pool, request.path);
        }
        return std::current_exception();
    }
    if (!work) {
        roster.answered(request.pool, request.path);
    }
    try {
        if (request.takeReply) {
            request.takeReply(reply);
        }
        if (work) {
            roster.answered(request.pool, request.path);
        }
        return nullptr;
    } catch (...) {
        connection.reset();
        return std::current_exception();
    }
}

SteadyTime PoolExchange::pauseEnd(std::size_t pool, std::int64_t retryAfterMs) {
    std::optional<std::chrono::milliseconds> retryAfter;
    if (retryAfterMs >= 0) {
        retryAfter = std::chrono::milliseconds(retryAfterMs);
    }
    const SteadyTime paused = clock.now() + backoff.nextDelay(retryAfter);
    return std::min(paused, roster.outageDeadline(pool));
}

PoolExchange::Result PoolExchange::send(const Request& request) {
    Result result;
    for (;;) {
        if (request.keepTrying && !request.keepTrying()) {
            result.outcome = Outcome::gaveUp;
            return result;
        }

        bool outageCut = false;
        const std::exception_ptr failure = attempt(request, outageCut);
        if (!failure) {
            backoff.reset();
            lines.succeeded();
            result.outcome = Outcome::answered;
            return result;
        }

        std::int64_t retryAfterMs = -1;
        bool outage = false;
        const std::string error = failureText(failure, retryAfterMs, outage);
        const bool stopping = request.stopping && request.stopping();
        if (stopping && rules.stopRule == StopRule::endAtStop) {
            // A request cut by the stop is no failure worth a line.
            result.outcome = Outcome::stopped;
            return result;
        }
        if (!stopping && request.cut && request.cut()) {
            // The caller no longer needs the answer; the pool is not to blame.
            result.outcome = Outcome::gaveUp;
            return result;
        }
        result.lastError = outageCut ? noWorkText(roster.outageLimit()) : error;
        roster.failed(request.pool, result.lastError, request.path);
        if (!outage && !rules.retryRefusals) {
            result.outcome = Outcome::refused;
            result.failure = failure;
            return result;
        }
        roster.leaveIfSilent(request.pool);

        if (stopping) {
            // Draining: attempts go on at the base pace until the stop's grace has passed.
            const std::chrono::nanoseconds base = rules.backoff.base;
            const std::optional<Common::SteadyClock::duration> left =
                stop.token.untilCut(stop.grace);
            if (left && *left <= base) {
                result.outcome = Outcome::cutAtStop;
                return result;
            }
            lines.retrying(result.lastError);
            stop.token.waitFor(base, stop.grace);
            continue;
        }
        lines.retrying(result.lastError);
        // A failing current pool is no reason to wait for a preferred one's next probe.
        roster.retrying(request.pool);
        if (!waitUntil(pauseEnd(request.pool, retryAfterMs))) {
            // The stop (or a change worth looking at) cut the pause short.
            if (rules.stopRule == StopRule::endAtStop && request.stopping && request.stopping()) {
                result.outcome = Outcome::stopped;
                return result;
            }
        }
        // A silent pool is left once its outage deadline has passed, also during a pause.
        roster.leaveIfSilent(request.pool);
        if (rules.stopRule == StopRule::drainUntilDeadline && stop.passed()) {
            result.outcome = Outcome::cutAtStop;
            return result;
        }
    }
}

}  // namespace Mining
