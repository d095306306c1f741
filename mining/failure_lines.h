#pragma once

// Which failed pool requests get a console line. A failing pool must be visible without
// flooding the console, so each path keeps one of two rules: a line for the first failure of a
// run of consecutive failures and for every fifth after it, or at most one line per interval
// whatever fails. The threads of one path share one object; safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "mining/rate_limited_log.h"

namespace Mining {

// The first failure of a run of failures prints a line, then every this-many-th one.
inline constexpr int kFailuresPerLine = 5;

// Whether the n-th consecutive failure (from 1) prints its line.
inline bool failureLineDue(std::uint64_t consecutiveFailures) {
    return consecutiveFailures == 1 || consecutiveFailures % kFailuresPerLine == 0;
}

class FailureLines {
  public:
    // "<text><suffix>" for the first failure of a run and every fifth after it.
    static FailureLines everyFifth(std::string suffix, std::ostream* stream = nullptr);
    // "<prefix><text>" under the shared rate limit of `log` (not owned).
    static FailureLines rateLimited(std::string prefix, RateLimitedLog& log);

    FailureLines(FailureLines&& other) noexcept;
    FailureLines(const FailureLines&) = delete;
    FailureLines& operator=(const FailureLines&) = delete;

    // One failed request that will be tried again, with the failure's text.
    void retrying(const std::string& text);
    // A request succeeded: the next failure starts a new run.
    void succeeded();
    // Consecutive failures so far in the current run.
    std::uint64_t consecutiveFailures() const EXCLUDES(linesMutex);

  private:
    FailureLines(std::string prefix, std::string suffix, std::ostream* stream,
                 RateLimitedLog* rateLimit);

    const std::string prefix;
    const std::string suffix;
    std::ostream* const stream;
    RateLimitedLog* const rateLimit;  // the rate-limited rule's shared log; null for every fifth

    mutable Common::Mutex linesMutex;
    std::uint64_t failures GUARDED_BY(linesMutex) = 0;
};

}  // namespace Mining
