#include "mining/rate_limited_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
using Mining::RateLimitedLog;

namespace {

std::string eventsLine(std::uint64_t count) {
    return std::to_string(count) + " events";
}

// A log on a clock the test moves, one line per 5 s.
struct LogOnManualClock {
    LogOnManualClock() {
        log.stream = &out;
        log.interval = 5s;
        log.clock = &clock;
    }
    // The lines so far without their time stamps.
    std::string lines() const {
        std::string text;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) {
            text += line.substr(10) + "\n";
        }
        return text;
    }

    Common::ManualClock clock;
    std::ostringstream out;
    RateLimitedLog log;
};

// Both kinds of line share one interval: a message too soon after a tally line is lost, and
// events too soon after a message wait for the next report.
TEST(RateLimitedLog, MessagesAndTalliesShareTheInterval) {
    LogOnManualClock t;
    Mining::tallyRateLimited(t.log, 3, eventsLine);
    Mining::printRateLimited(t.log, "lost");
    t.clock.advance(5s);
    Mining::printRateLimited(t.log, "said");
    Mining::tallyRateLimited(t.log, 2, eventsLine);
    EXPECT_EQ(t.lines(), "3 events\nsaid\n");
}

// Every counted event is told exactly once: those that came too soon go out with the first
// report at least one interval after the last line, not a nanosecond sooner.
TEST(RateLimitedLog, EventsThatComeTooSoonWaitForTheReport) {
    LogOnManualClock t;
    Mining::tallyRateLimited(t.log, 1, eventsLine);
    Mining::tallyRateLimited(t.log, 4, eventsLine);
    Mining::tallyRateLimited(t.log, 2, eventsLine);
    Mining::reportTally(t.log, eventsLine);
    t.clock.advance(5s - 1ns);
    Mining::reportTally(t.log, eventsLine);
    EXPECT_EQ(t.lines(), "1 events\n");
    t.clock.advance(1ns);
    Mining::reportTally(t.log, eventsLine);
    EXPECT_EQ(t.lines(), "1 events\n6 events\n");
    // Nothing left: a later report prints nothing.
    t.clock.advance(1min);
    Mining::reportTally(t.log, eventsLine);
    EXPECT_EQ(t.lines(), "1 events\n6 events\n");
}

// The final report tells what waits at once, and so is every event counted after it.
TEST(RateLimitedLog, AfterTheFinalReportEveryTallyIsToldAtOnce) {
    LogOnManualClock t;
    Mining::tallyRateLimited(t.log, 1, eventsLine);
    Mining::tallyRateLimited(t.log, 7, eventsLine);
    Mining::reportTally(t.log, eventsLine, true);
    Mining::tallyRateLimited(t.log, 2, eventsLine);
    Mining::tallyRateLimited(t.log, 3, eventsLine);
    EXPECT_EQ(t.lines(), "1 events\n7 events\n2 events\n3 events\n");
    // Plain messages keep their interval.
    Mining::printRateLimited(t.log, "lost");
    EXPECT_EQ(t.lines(), "1 events\n7 events\n2 events\n3 events\n");
}

}  // namespace
