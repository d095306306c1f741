#include "mining/rate_limited_log.h"

#include "mining/console.h"

namespace Mining {

namespace {

// Whether a line may go out at `now`: none yet, or the last one at least the interval old.
bool lineDue(const RateLimitedLog& log, Common::SteadyTime now) REQUIRES(log.logMutex) {
    return !log.lastLogAt || now - *log.lastLogAt >= log.interval;
}

// Prints the line of the untold events, if any, when `force` is set or it is due.
void printTally(RateLimitedLog& log, RateLimitedLog::TallyLine line, bool force)
    REQUIRES(log.logMutex) {
    if (log.unreported == 0) {
        return;
    }
    const Common::SteadyTime now = log.clock->now();
    if (!force && !lineDue(log, now)) {
        return;
    }
    printStampedLine(log.stream, line(log.unreported));
    log.unreported = 0;
    log.lastLogAt = now;
}

}  // namespace

void printRateLimited(RateLimitedLog& log, const std::string& message) {
    Common::MutexLock lock(log.logMutex);
    const Common::SteadyTime now = log.clock->now();
    if (!lineDue(log, now)) {
        return;
    }
    printStampedLine(log.stream, message);
    log.lastLogAt = now;
}

void tallyRateLimited(RateLimitedLog& log, std::uint64_t count, RateLimitedLog::TallyLine line) {
    Common::MutexLock lock(log.logMutex);
    log.unreported += count;
    // Events counted after the final report have no later line to wait for.
    printTally(log, line, log.stopped);
}

void reportTally(RateLimitedLog& log, RateLimitedLog::TallyLine line, bool final) {
    Common::MutexLock lock(log.logMutex);
    log.stopped = log.stopped || final;
    printTally(log, line, final);
}

}  // namespace Mining
