#include "mining/presigned/status_printer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "common/clock.h"

using namespace Mining;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 5'000 * kSecond;  // arbitrary steady-clock origin

struct PrinterFixture {
    std::int64_t now = kStart;
    Common::ManualClock clock{Common::SteadyTime(std::chrono::nanoseconds(kStart))};
    std::ostringstream out;
    PresignedStatusPrinter printer{30, out, clock, [] { return "12:34:56"; }};

    // Returns the line printed by this call, at `now` on the printer's clock, or "" when none
    // was printed.
    std::string call(bool force, std::uint64_t attempts) {
        clock.advance(Common::SteadyTime(std::chrono::nanoseconds(now)) - clock.now());
        out.str("");
        PresignedTotals totals{attempts, {3, 1, 2}, 777};
        bool printed = printer.maybePrint(force, totals);
        EXPECT_EQ(printed, !out.str().empty());
        return out.str();
    }
};

TEST(PresignedStatusPrinterTest, WaitsForTheIntervalUnlessForced) {
    PrinterFixture f;
    EXPECT_FALSE(f.printer.printedAny());
    f.now = kStart + 29 * kSecond;
    EXPECT_EQ(f.call(false, 100), "");
    EXPECT_FALSE(f.printer.printedAny());

    f.now = kStart + 30 * kSecond;
    EXPECT_EQ(f.call(false, 300),
              "12:34:56  10.0 H/s (10 min avg 10.0 H/s)   attempts 300   shares 3 accepted / 1 "
              "rejected / 2 stale   |   height 777   uptime 00:00:30\n");
    EXPECT_TRUE(f.printer.printedAny());

    // The next line is due 30 s after the previous one, not after the start.
    f.now = kStart + 59 * kSecond;
    EXPECT_EQ(f.call(false, 400), "");
}

TEST(PresignedStatusPrinterTest, ForcedLinesNeverDivideByZero) {
    PrinterFixture f;
    // Forced at the very start: no time has passed and nothing was hashed.
    EXPECT_EQ(f.call(true, 0).substr(0, 50), "12:34:56  0.0 H/s (10 min avg 0.0 H/s)   attempts ");

    f.now = kStart + 30 * kSecond;
    f.call(false, 300);
    // 0.5 ms later one more attempt: the interval counts as 1 ms.
    f.now += 500'000;
    std::string line = f.call(true, 301);
    EXPECT_EQ(line.substr(0, 46), "12:34:56  1000.0 H/s (10 min avg 10.0 H/s)   a");
}

TEST(PresignedStatusPrinterTest, TenMinuteAverageWindow) {
    PrinterFixture f;
    // Attempts grow as t^2 (t in seconds) so each average names the sample it started from.
    auto attemptsAt = [](std::int64_t seconds) {
        return static_cast<std::uint64_t>(seconds * seconds);
    };
    struct Expected {
        std::int64_t seconds;
        std::string rates;
    };
    const Expected checkpoints[] = {
        {300, "12:34:56  570.0 H/s (10 min avg 300.0 H/s)"},     // whole run so far
        {600, "12:34:56  1170.0 H/s (10 min avg 600.0 H/s)"},    // still the whole run
        {630, "12:34:56  1230.0 H/s (10 min avg 660.0 H/s)"},    // from the 30 s sample
        {1500, "12:34:56  2970.0 H/s (10 min avg 2400.0 H/s)"},  // from the 900 s sample
    };
    std::size_t next = 0;
    for (std::int64_t seconds = 30; seconds <= 1500; seconds += 30) {
        f.now = kStart + seconds * kSecond;
        std::string line = f.call(false, attemptsAt(seconds));
        ASSERT_FALSE(line.empty()) << seconds;
        if (next < std::size(checkpoints) && checkpoints[next].seconds == seconds) {
            EXPECT_EQ(line.substr(0, checkpoints[next].rates.size()), checkpoints[next].rates);
            ++next;
        }
    }
    EXPECT_EQ(next, std::size(checkpoints));

    // A line a little late: the oldest kept sample is just over ten minutes old (930 s).
    f.now = kStart + 1530 * kSecond + 5 * kSecond / 10;
    std::string line = f.call(false, 2'500'000);
    double expectedAverage = (2'500'000.0 - 930.0 * 930.0) / 600.5;
    std::ostringstream average;
    average << std::fixed;
    average.precision(1);
    average << "(10 min avg " << expectedAverage << " H/s)";
    EXPECT_NE(line.find(average.str()), std::string::npos) << line;
}

TEST(PresignedStatusPrinterTest, UptimeColumns) {
    struct Case {
        std::int64_t uptimeNs;
        std::string tail;
    };
    const Case cases[] = {
        {65 * kSecond, "   uptime 00:01:05\n"},
        {100 * 3600 * kSecond, "   uptime 100:00:00\n"},
        {100 * 3600 * kSecond + 59 * 60 * kSecond + 7 * kSecond, "   uptime 100:59:07\n"},
    };
    for (const Case& c : cases) {
        PrinterFixture f;
        f.now = kStart + c.uptimeNs;
        std::string line = f.call(false, 10);
        ASSERT_GE(line.size(), c.tail.size());
        EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail);
    }
}

}  // namespace
