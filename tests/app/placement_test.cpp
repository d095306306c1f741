/*
 * Tests the thread placement report and the count of CPUs the process may run on. The report has
 * one line per thread and then a summary line with the CPU count. The first test passes the count
 * in directly. The second compares allowedCpuCount with a count parsed separately from
 * /proc/self/status and checks that the two-argument report uses it. The last test shows that a
 * mask which cannot be read counts as zero CPUs.
 */
#include "app/placement.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

using namespace App;

namespace {

// Counts the CPUs of "Cpus_allowed_list" in /proc/self/status ("0-3,6,8-9" holds 7 CPUs).
int cpusAllowedByProc() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        const std::string key = "Cpus_allowed_list:";
        // rfind(key, 0) only matches at position 0, so this is a prefix test on the line.
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        std::istringstream list(line.substr(key.size()));
        std::string item;
        int count = 0;
        while (std::getline(list, item, ',')) {
            std::size_t dash = item.find('-');
            if (dash == std::string::npos) {
                count += 1;
            } else {
                // A range "8-9" adds 9 - 8 + 1 = 2, and a single number adds 1.
                count += std::stoi(item.substr(dash + 1)) - std::stoi(item.substr(0, dash)) + 1;
            }
        }
        return count;
    }
    // -1 means the line was not found. The test refuses it with ASSERT_GT before comparing.
    return -1;
}

TEST(PlacementReportTest, ThreadLinesAndSummary) {
    struct Case {
        unsigned threads;
        int cpus;
        std::string expected;
    };
    // Every thread line has the same text. Only the number of lines and the CPU figure in the
    // summary change between cases, including a figure of 0.
    const Case cases[] = {
        {4, 8,
         "thread 0: gruppo -1, CPU ideale -1 (globale -65)\n"
         "thread 1: gruppo -1, CPU ideale -1 (globale -65)\n"
         "thread 2: gruppo -1, CPU ideale -1 (globale -65)\n"
         "thread 3: gruppo -1, CPU ideale -1 (globale -65)\n"
         "core fisici 8 | gruppo -1: 4 thread\n"},
        {1, 2,
         "thread 0: gruppo -1, CPU ideale -1 (globale -65)\n"
         "core fisici 2 | gruppo -1: 1 thread\n"},
        {1, 0,  // the affinity mask could not be read
         "thread 0: gruppo -1, CPU ideale -1 (globale -65)\n"
         "core fisici 0 | gruppo -1: 1 thread\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        printPlacementReport(c.threads, c.cpus, out);
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST(PlacementReportTest, AllowedCpusComeFromTheAffinityMask) {
    int expected = cpusAllowedByProc();
    ASSERT_GT(expected, 0);
    EXPECT_EQ(allowedCpuCount(), expected);

    std::ostringstream out;
    // This overload reads the CPU count itself, so the expected summary is built from the count
    // taken from /proc.
    printPlacementReport(2, out);
    EXPECT_EQ(out.str(),
              "thread 0: gruppo -1, CPU ideale -1 (globale -65)\n"
              "thread 1: gruppo -1, CPU ideale -1 (globale -65)\n"
              "core fisici " +
                  std::to_string(expected) + " | gruppo -1: 2 thread\n");
}

TEST(PlacementReportTest, UnreadableMaskCountsZero) {
    // No process can have this id (it is above the kernel's pid limit), so the call fails.
    EXPECT_EQ(allowedCpuCount(INT_MAX), 0);
}

}  // namespace
