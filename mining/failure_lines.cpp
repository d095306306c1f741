/*
 * Counts consecutive failed pool requests for one path and decides which get a console line. The
 * every-fifth form prints according to the count itself, while the rate-limited form counts but
 * leaves printing to the shared log. succeeded resets the run.
 */
#include "mining/failure_lines.h"

#include <utility>

#include "mining/console.h"

namespace Mining {

FailureLines FailureLines::everyFifth(std::string suffix, std::ostream* stream) {
    return FailureLines({}, std::move(suffix), stream, nullptr);
}

FailureLines FailureLines::rateLimited(std::string prefix, RateLimitedLog& log) {
    return FailureLines(std::move(prefix), {}, nullptr, &log);
}

FailureLines::FailureLines(std::string linePrefix, std::string lineSuffix, std::ostream* out,
                           RateLimitedLog* log)
    : prefix(std::move(linePrefix)), suffix(std::move(lineSuffix)), stream(out), rateLimit(log) {}

// The moved-from object's count is read through consecutiveFailures, under its own mutex; the new
// object gets a mutex of its own.
FailureLines::FailureLines(FailureLines&& other) noexcept
    : prefix(other.prefix),
      suffix(other.suffix),
      stream(other.stream),
      rateLimit(other.rateLimit),
      failures(other.consecutiveFailures()) {}

void FailureLines::retrying(const std::string& text) {
    const std::string line = prefix + text + suffix;
    if (rateLimit != nullptr) {
        {
            Common::MutexLock lock(linesMutex);
            ++failures;
        }
        // Printed after the lock is released; whether the line appears is decided by the shared
        // log's rule, not by the count.
        printRateLimited(*rateLimit, line);
        return;
    }
    // Printed under the lock so that the lines of the threads sharing the rule never interleave.
    Common::MutexLock lock(linesMutex);
    if (failureLineDue(++failures)) {
        printStampedLine(stream, line);
    }
}

void FailureLines::succeeded() {
    Common::MutexLock lock(linesMutex);
    failures = 0;
}

std::uint64_t FailureLines::consecutiveFailures() const {
    Common::MutexLock lock(linesMutex);
    return failures;
}

}  // namespace Mining
