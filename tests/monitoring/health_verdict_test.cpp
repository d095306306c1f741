/*
 * Checks how judgeHealth ranks the reasons a rig can be unhealthy. Each case starts from a sound
 * rig, changes one or more facts, and compares the healthy flag and the reason text. The time is
 * passed in as kNow rather than read from a clock, so every age in the cases is exact.
 */
#include "monitoring/health_verdict.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;
using Monitoring::HealthFacts;
using Monitoring::judgeHealth;

namespace {

// The start is placed 10000 s after the clock's zero, so that kNow - 200s and the other ages stay
// positive times.
const Common::SteadyTime kNow = Common::SteadyTime{} + 10000s;

// A rig that earns: hashing, its pool answered a second ago, a hash finished just now.
HealthFacts sound() {
    HealthFacts facts;
    facts.hashingRunning = true;
    facts.hasPools = true;
    facts.lastPoolReply = kNow - 1s;
    facts.lastHash = kNow;
    facts.poolSilenceLimit = 120s;
    facts.hashSilenceLimit = 30s;
    return facts;
}

// The order the table proves: stopping first, then hashing threads down, then no pool reply yet or
// a pool silent too long, then idle hashing. The pool is checked before the hash age.
TEST(HealthVerdict, TheMostImportantReasonComesFirst) {
    struct Case {
        const char* name;
        void (*change)(HealthFacts&);
        bool healthy;
        std::string reason;
    };
    const Case cases[] = {
        {"sound", [](HealthFacts&) {}, true, "ok"},
        {"stopping beats everything",
         [](HealthFacts& f) {
             f.stopping = true;
             f.hashingRunning = false;
             f.lastPoolReply.reset();
         },
         false, "stopping"},
        {"threads down beats a silent pool",
         [](HealthFacts& f) {
             f.hashingRunning = false;
             f.lastPoolReply.reset();
         },
         false, "hashing threads not running"},
        {"no reply yet", [](HealthFacts& f) { f.lastPoolReply.reset(); }, false,
         "no pool reply yet"},
        // The limit itself is still healthy; the seconds shown are whole ones, cut down.
        {"silent exactly the limit", [](HealthFacts& f) { f.lastPoolReply = kNow - 120s; }, true,
         "ok"},
        {"silent past the limit", [](HealthFacts& f) { f.lastPoolReply = kNow - 120s - 999ms; },
         false, "no pool reply for 120 s"},
        {"a silent pool beats idle threads",
         [](HealthFacts& f) {
             f.lastPoolReply = kNow - 200s;
             f.lastHash = kNow - 200s;
         },
         false, "no pool reply for 200 s"},
        {"idle exactly the limit", [](HealthFacts& f) { f.lastHash = kNow - 30s; }, true, "ok"},
        {"idle past the limit", [](HealthFacts& f) { f.lastHash = kNow - 30s - 1ns; }, false,
         "no hash finished for 30 s"},
        // A benchmark answers to no pool: only its threads count.
        {"no pools",
         [](HealthFacts& f) {
             // Without pools, an empty lastPoolReply no longer matters.
             f.hasPools = false;
             f.lastPoolReply.reset();
         },
         true, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HealthFacts facts = sound();
        c.change(facts);
        const Monitoring::HealthReport report = judgeHealth(facts, kNow);
        EXPECT_EQ(report.healthy, c.healthy);
        EXPECT_EQ(report.reason, c.reason);
    }
}

}  // namespace
