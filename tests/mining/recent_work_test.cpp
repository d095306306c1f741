#include "mining/recent_work.h"

#include <gtest/gtest.h>

#include <string>

using Mining::RecentWork;
using Mining::RepeatedWorkError;

namespace {

// A repeat is refused as an outage (asked again), with a line that names the work.
TEST(RecentWork, ARepeatIsRefusedAsAnOutageNamingTheWork) {
    RecentWork recent;
    recent.remember("j/0/100/blob", "job j");
    try {
        recent.remember("j/0/100/blob", "job j");
        FAIL() << "a repeated job was taken";
    } catch (const Tavrin::PoolTransportError& error) {
        EXPECT_STREQ(error.what(), "pool sent job j again");
        EXPECT_EQ(error.retryAfterMs, -1);
        EXPECT_NE(dynamic_cast<const RepeatedWorkError*>(&error), nullptr);
    }
    // The same name with other work (a pool that restarted) is new work.
    EXPECT_NO_THROW(recent.remember("j/0/100/other blob", "job j"));
}

// Only the latest pieces of work are remembered: the oldest is forgotten once more came.
TEST(RecentWork, RemembersTheLatestOnly) {
    RecentWork recent;
    for (std::size_t i = 0; i <= RecentWork::kRemembered; ++i) {
        recent.remember("work " + std::to_string(i), "batch " + std::to_string(i));
    }
    // "work 0" was pushed out by the one after the limit; "work 1" is still known.
    EXPECT_THROW(recent.remember("work 1", "batch 1"), RepeatedWorkError);
    EXPECT_NO_THROW(recent.remember("work 0", "batch 0"));
}

}  // namespace
