#pragma once

// A console line that must not flood the console: at most one line per interval across the
// threads that share the log. Either a message that comes too soon is lost (the submitters'
// error lines), or events are counted and every one of them lands in exactly one line (dropped
// shares): those that come too soon wait for the next line, which the owner asks for with
// reportTally, and the final report tells what is left. Safe for concurrent use; stream,
// interval and clock are set before the first line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/clock.h"
#include "common/thread_annotations.h"

namespace Mining {

struct RateLimitedLog {
    // The line of `count` counted events.
    using TallyLine = std::string (*)(std::uint64_t count);

    Common::Mutex logMutex;
    std::optional<Common::SteadyTime> lastLogAt GUARDED_BY(logMutex);  // the last line, on `clock`
    // Counted events not yet in a line.
    std::uint64_t unreported GUARDED_BY(logMutex) = 0;
    // After the final report every counted event is told at once.
    bool stopped GUARDED_BY(logMutex) = false;
    std::ostream* stream = nullptr;                                // standard error when null
    std::chrono::nanoseconds interval = std::chrono::seconds(10);  // set before the first line
    const Common::Clock* clock = &Common::Clock::real();           // set before the first line
};

// Prints "<time stamp>  <message>" unless the log printed a line less than its interval ago.
void printRateLimited(RateLimitedLog& log, const std::string& message) EXCLUDES(log.logMutex);

// Counts `count` events and prints `line` of all those not yet told when the last line is at
// least the interval old (at once after the final report); otherwise they wait.
void tallyRateLimited(RateLimitedLog& log, std::uint64_t count, RateLimitedLog::TallyLine line)
    EXCLUDES(log.logMutex);

// Prints `line` of the events not yet told, if any, once the interval since the last line has
// passed; `final` prints it regardless, and every later tally is told at once.
void reportTally(RateLimitedLog& log, RateLimitedLog::TallyLine line, bool final = false)
    EXCLUDES(log.logMutex);

}  // namespace Mining
