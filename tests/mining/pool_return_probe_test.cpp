#include "mining/pool_return_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"

using namespace Mining;
using namespace std::chrono_literals;

namespace {

// A roster mining on its backup, the main pool left: the state in which probes answer.
struct OnBackup {
    OnBackup() : roster(pools(), PoolRosterSettings{.log = &log}, clock) {
        clock.advance(1s);
        EXPECT_TRUE(roster.leave(0, "test"));
        clock.advance(1s);
    }
    static std::vector<RosterPool> pools() {
        return {RosterPool{"https://main.example:1", nullptr},
                RosterPool{"https://backup.example:2", nullptr}};
    }
    Common::ManualClock clock;
    std::ostringstream log;
    PoolRoster roster;
};

// The newest answer is the one mined, and taking it brings the rig back to its pool at once.
TEST(ProbeHandover, TakingTheNewestAnswerReturnsToItsPool) {
    OnBackup run;
    ProbeHandover<std::string> answers;
    EXPECT_FALSE(answers.takeReturning(run.roster).has_value());
    answers.put(0, "older");
    answers.put(0, "newer");
    EXPECT_TRUE(answers.waiting());
    const std::optional<ProbeHandover<std::string>::Answer> taken =
        answers.takeReturning(run.roster);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->pool, 0u);
    EXPECT_EQ(taken->work, "newer");
    EXPECT_EQ(run.roster.current(), 0u);
    EXPECT_FALSE(answers.waiting());
}

// An answer from a pool the rig cannot go back to (the current pool, or a lower one) is dropped:
// it is not mined, and nothing waits any more.
TEST(ProbeHandover, AnAnswerThatCannotBringTheRigBackIsDropped) {
    OnBackup run;
    ProbeHandover<std::string> answers;
    answers.put(1, "from the current pool");
    EXPECT_FALSE(answers.takeReturning(run.roster).has_value());
    EXPECT_FALSE(answers.waiting());
    EXPECT_EQ(run.roster.current(), 1u);
}

}  // namespace
