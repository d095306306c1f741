#pragma once

// PoolExchange is the one way a thread of a run talks to its pools. It owns the thread's
// connections (one kept-alive connection per pool, made on first use and dropped after any
// failure) and the loop every request goes through: a request is sent and its reply taken; an
// outage (Tavrin::PoolTransportError: no connection, no complete reply, 408, 429, 5xx, a reply
// that cannot be read) is tried again, with the same body unless the caller makes one for each
// attempt (Request::makeBody), after the back-off pause, which
// honours the pool's Retry-After; every failure is told to the roster, which leaves a pool that
// stays silent, and to the path's failure-line rule; a success resets both. A "/work" counts as
// the pool answering only once its reply was taken as work: a refused or unusable one leaves
// the rig without work like silence does, and one still running when the pool's outage
// deadline passes is cut so that the pool is left on time. Requests run under the caller's
// stop: one in progress is cut once the stop's grace has passed. Not thread-safe: each thread
// owns its exchange.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json_value.h"
#include "common/steady_clock.h"
#include "mining/failure_lines.h"
#include "mining/pool_roster.h"
#include "mining/retry_backoff.h"
#include "pool/pool_connection.h"

namespace Mining {

// What a caller does at its stop.
enum class StopRule {
    // End at once: nothing the request could bring is wanted any more (work requests).
    endAtStop,
    // Keep trying at the base pace until the stop's grace has passed, so that what was found
    // still reaches the pool (share requests).
    drainUntilDeadline,
};

struct PoolExchangeRules {
    RetryBackoffSettings backoff;
    StopRule stopRule = StopRule::endAtStop;
    // A reply the pool refused, or one that failed the caller's checks, is tried again like an
    // outage (the local-sign work fetcher) instead of ending the attempts.
    bool retryRefusals = false;
};

class PoolExchange {
  public:
    // Waits until `until` unless the caller's stop (or another reason to look again) comes
    // first; returns false when it came first.
    using WaitUntil = std::function<bool(Common::SteadyTime until)>;

    // `roster` and `lines` are not owned and must outlive the exchange. `stop` cuts requests
    // still running once its grace after the stop has passed. Answers, silences and pauses are
    // timed on the roster's clock, the clock `waitUntil` waits on.
    PoolExchange(PoolRoster& roster, PoolExchangeRules rules, FailureLines& lines,
                 Tavrin::RequestStop stop, WaitUntil waitUntil);
    ~PoolExchange();
    PoolExchange(const PoolExchange&) = delete;
    PoolExchange& operator=(const PoolExchange&) = delete;

    struct Request {
        std::size_t pool = 0;
        std::string path;
        // Sent on every attempt, unless makeBody is set.
        Common::JsonValue body;
        // When set, called just before each attempt for that attempt's body: a request that must
        // not be repeated as it was (a work request with an identifier of its own per attempt).
        std::function<Common::JsonValue()> makeBody;
        // Checks and takes the reply; what it throws counts as a failed attempt.
        std::function<void(Common::JsonValue& reply)> takeReply;
        // Asked before every attempt: false ends the attempts (given up).
        std::function<bool()> keepTrying;
        // Whether the caller's stop has come.
        std::function<bool()> stopping;
        // Asked while an attempt runs: true abandons it (its answer is of no use any more, a
        // switch for instance) and ends the attempts as given up, with no failure counted.
        std::function<bool()> cut;
    };

    enum class Outcome {
        answered,   // takeReply took a reply
        refused,    // a failure that is not retried; `failure` holds it
        gaveUp,     // keepTrying said no
        stopped,    // endAtStop: the stop came
        cutAtStop,  // drainUntilDeadline: the stop's grace passed
    };
    struct Result {
        Outcome outcome = Outcome::answered;
        std::string lastError;       // the text of the last failed attempt, if any
        std::exception_ptr failure;  // refused only
    };

    Result send(const Request& request);

    // Drops every connection (the next request to each pool connects afresh).
    void disconnect();

  private:
    // One attempt: the reply taken, or the failure as an exception pointer; `outageCut` says
    // whether the pool's outage deadline cut it.
    std::exception_ptr attempt(const Request& request, bool& outageCut);
    // The pause after a failure with this Retry-After (ms, -1 none), capped at the outage
    // deadline of the pool so that a silent pool is left on time.
    Common::SteadyTime pauseEnd(std::size_t pool, std::int64_t retryAfterMs);

    PoolRoster& roster;
    const PoolExchangeRules rules;
    FailureLines& lines;
    const Tavrin::RequestStop stop;
    const WaitUntil waitUntil;
    const Common::Clock& clock;  // the roster's
    RetryBackoff backoff;
    std::vector<std::unique_ptr<Tavrin::PoolConnection>> connections;  // one slot per pool
};

}  // namespace Mining
