/*
 * Tests the option checks of the miner's command line. Each numeric range must accept both of its
 * bounds and refuse the value one below, the value one above and the largest uint32_t, always with
 * one fixed message. Worker names are held to 1..64 characters from a small set. The non-temporal
 * store setting is derived from the thread count and the no-stream flag. Every case builds a fresh
 * MinerOptions, sets one field through a lambda and compares the error text, where an empty string
 * stands for a passing check.
 */
#include "app/option_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support/error_text.h"

using namespace App;

namespace {

using TestSupport::errorText;

// One row of the range table: assign writes the value under test into one field, check is the
// checking function run on the whole options, and message is the exact text expected for a value
// outside low..high.
struct RangeCase {
    const char* name;
    std::function<void(MinerOptions&, uint32_t)> assign;
    std::function<void(const MinerOptions&)> check;
    uint32_t low;
    uint32_t high;
    const char* message;
};

TEST(OptionChecks, RangesAndMessages) {
    // Threads, batch and prefetch share one checking function, so a bad value in any of the three
    // gets this one combined message.
    const std::string combined = "threads 1..256, batch 1..512, prefetch 1..16";
    const RangeCase cases[] = {
        {"status interval", [](MinerOptions& o, uint32_t v) { o.statusInterval = v; },
         checkStatusInterval, 1, 600, "status interval 1..600 seconds"},
        {"threads", [](MinerOptions& o, uint32_t v) { o.threads = v; }, checkThreadsBatchPrefetch,
         1, 256, combined.c_str()},
        {"batch", [](MinerOptions& o, uint32_t v) { o.batch = v; }, checkThreadsBatchPrefetch, 1,
         512, combined.c_str()},
        {"prefetch", [](MinerOptions& o, uint32_t v) { o.prefetch = v; }, checkThreadsBatchPrefetch,
         1, 16, combined.c_str()},
        {"placement threads", [](MinerOptions& o, uint32_t v) { o.threads = v; },
         checkPlacementThreads, 1, 256, "threads 1..256"},
        {"benchmark seconds", [](MinerOptions& o, uint32_t v) { o.benchmarkSeconds = v; },
         checkBenchmarkSeconds, 1, 3600, "benchmark seconds 1..3600"},
        {"range", [](MinerOptions& o, uint32_t v) { o.range = v; }, checkRange, 512, 1048576,
         "range 512..1048576"},
    };
    for (const RangeCase& c : cases) {
        for (uint32_t value : {c.low, c.high}) {
            MinerOptions options;
            // A valid thread count is set first, so a check that reads threads as well as the
            // field under test fails only because of that field. The threads cases then overwrite
            // it with their own value.
            options.threads = 4;
            c.assign(options, value);
            EXPECT_EQ(errorText([&] { c.check(options); }), "") << c.name << " " << value;
        }
        // The bounds are computed in uint32_t. For status interval this gives 0 and 601, and for
        // range it gives 511 and 1048577. 4294967295u is the largest uint32_t and shows that no
        // check wraps or truncates.
        for (uint32_t value : {c.low - 1, c.high + 1, 4294967295u}) {
            MinerOptions options;
            options.threads = 4;
            c.assign(options, value);
            EXPECT_EQ(errorText([&] { c.check(options); }), c.message) << c.name << " " << value;
        }
    }
}

TEST(OptionChecks, WorkerNames) {
    const std::string message = "worker name: 1..64 letters, digits, underscore, dot or dash";
    const std::string accepted[] = {"a", "rig", "rig_1.eu-west", std::string(64, 'w'),
                                    "-", "..",  "RIG9"};
    for (const std::string& worker : accepted) {
        EXPECT_EQ(errorText([&] { checkWorkerName(worker); }), "") << worker;
    }
    // The refused names cover empty, one over the limit, separators and whitespace at the start,
    // middle or end, high bytes, and a 130000-character name that must be refused on length even
    // though every character is allowed.
    const std::string refused[] = {"",
                                   std::string(65, 'w'),
                                   "rig 1",
                                   "rig/1",
                                   "rig\n",
                                   "r\xc3\xa9",
                                   "rig:1",
                                   " rig",
                                   "rig\t",
                                   "rig@x",
                                   std::string(130000, 'w')};
    for (const std::string& worker : refused) {
        // Only the first 70 characters go into a failure message, so the 130000-character case
        // stays readable.
        EXPECT_EQ(errorText([&] { checkWorkerName(worker); }), message) << worker.substr(0, 70);
    }
}

TEST(OptionChecks, NonTemporalStoresFollowTheParsedThreadCount) {
    struct Case {
        uint32_t threads;
        bool noStream;
        // The value nonTemporalStoresSetting is expected to return. In these cases it is 1 only
        // when threads is above 8 and noStream is false.
        int expected;
    };
    // 9 and 300 threads give 1, while 8, 1 and 0 give 0. noStream forces 0 whatever the count.
    const Case cases[] = {
        {9, false, 1},  {9, true, 0},    {8, false, 0}, {1, false, 0},
        {0, false, 0},  {300, false, 1},  // out-of-range counts still decide, before the check
        {300, true, 0},
    };
    for (const Case& c : cases) {
        MinerOptions options;
        options.threads = c.threads;
        options.noStream = c.noStream;
        EXPECT_EQ(nonTemporalStoresSetting(options), c.expected)
            << c.threads << " no-stream " << c.noStream;
    }
}

}  // namespace
