/*
 * Drives PoolRoster through timed stories and checks which pool it mines after each step, when it
 * probes the pools it left, what it writes to its log on a failover, and what it tells listeners
 * and the monitor. Each test builds its own roster over pools that are never connected to, with
 * the log written to a string stream and a ManualClock that setNow moves before each call, because
 * the roster reads that clock instead of taking times as arguments. Pools rank by their place in
 * the list: index 0 is preferred, later ones are backups, and a return only goes to a lower index.
 */
#include "mining/pool_roster.h"
#include "mining/pool_switch_report.h"
#include "monitoring/miner_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/support/count_occurrences.h"

using namespace Mining;
using namespace std::chrono_literals;
using Common::SteadyTime;

namespace {

// Three pools that are never connected to: the roster only decides.
std::vector<RosterPool> threePools() {
    return {RosterPool{"https://a.example:1", nullptr}, RosterPool{"https://b.example:2", nullptr},
            RosterPool{"https://c.example:3", nullptr}};
}

// Every step time and expected deadline is an offset from this instant, and each ManualClock here
// is created at it.
const SteadyTime kStart = SteadyTime{} + 1000s;

// The roster reads its own clock: a test moves it to the instant a step is told at.
void setNow(Common::ManualClock& clock, SteadyTime at) {
    // Advances by the gap between the target and the clock's reading, so each step must name a
    // time no earlier than the step before it; every story and test here lists its times in rising
    // order.
    clock.advance(at - clock.now());
}

// One step of a story told to the roster at a stated time after kStart.
struct Step {
    // Offset from kStart, not from the previous step.
    std::chrono::milliseconds at;
    // Each kind maps to exactly one roster call in the switch below.
    enum Kind { workAnswer, shareAnswer, failure, silenceCheck, pipelineFailed, pipelineDelivered };
    Kind kind;
    // The pool the call names, which need not be the one being mined: some stories check a pool
    // the rig has already left.
    std::size_t pool;
    // What current() must return right after this step.
    std::size_t currentAfter;
};

// The name goes to SCOPED_TRACE so a failing expectation says which story it came from;
// shareAnswersCount is copied into the settings of that story's roster.
struct Story {
    const char* name;
    bool shareAnswersCount;
    std::vector<Step> steps;
};

TEST(PoolRoster, LeaveRules) {
    // Together these pin the silence limit at 30 s: a check at 29'999 ms stays and one at 30'000
    // ms leaves. An answer restarts it, so an answer at 20 s moves the leave to 50 s. After a
    // switch the next pool's silence counts from the switch, so a leave at 30 s makes 60 s the
    // next leave.
    const Story stories[] = {
        {"silence of exactly the limit leaves",
         false,
         {{29'999ms, Step::silenceCheck, 0, 0}, {30'000ms, Step::silenceCheck, 0, 1}}},
        {"an answer restarts the silence",
         false,
         {{20s, Step::workAnswer, 0, 0},
          {49'999ms, Step::silenceCheck, 0, 0},
          {50s, Step::silenceCheck, 0, 1}}},
        {"failures alone do not leave before the limit",
         false,
         {{1s, Step::failure, 0, 0}, {10s, Step::failure, 0, 0}, {29s, Step::silenceCheck, 0, 0}}},
        {"share answers count only where asked for",
         false,
         {{20s, Step::shareAnswer, 0, 0}, {30s, Step::silenceCheck, 0, 1}}},
        {"share answers keep a presigned pool",
         true,
         {{20s, Step::shareAnswer, 0, 0}, {30s, Step::silenceCheck, 0, 0}}},
        {"the next pool's silence counts from the switch",
         false,
         {{30s, Step::silenceCheck, 0, 1},
          {59s, Step::silenceCheck, 1, 1},
          {60s, Step::silenceCheck, 1, 2}}},
        {"the last pool is never left",
         false,
         {{30s, Step::silenceCheck, 0, 1},
          {60s, Step::silenceCheck, 1, 2},
          {600s, Step::silenceCheck, 2, 2}}},
        {"a pool that is not current is not left again",
         false,
         {{30s, Step::silenceCheck, 0, 1}, {100s, Step::silenceCheck, 0, 1}}},
        {"three failed pipelines in a row leave",
         true,
         {{1s, Step::pipelineFailed, 0, 0},
          {2s, Step::pipelineFailed, 0, 0},
          {3s, Step::pipelineFailed, 0, 1}}},
        {"a pipeline that delivered starts the count again",
         true,
         {{1s, Step::pipelineFailed, 0, 0},
          {2s, Step::pipelineFailed, 0, 0},
          {3s, Step::pipelineDelivered, 0, 0},
          {4s, Step::pipelineFailed, 0, 0},
          {5s, Step::pipelineFailed, 0, 0},
          {6s, Step::pipelineFailed, 0, 1}}},
    };
    // Each story gets a fresh log, clock and roster, so no silence, failure count or switch
    // carries over between stories.
    for (const Story& story : stories) {
        SCOPED_TRACE(story.name);
        std::ostringstream log;
        PoolRosterSettings settings;
        settings.shareAnswersCount = story.shareAnswersCount;
        settings.log = &log;
        Common::ManualClock clock(kStart);
        PoolRoster roster(threePools(), settings, clock);
        for (const Step& step : story.steps) {
            setNow(clock, kStart + step.at);
            // A work answer and a share answer differ only in the path passed to answered; which
            // of them restarts the silence depends on shareAnswersCount.
            switch (step.kind) {
                case Step::workAnswer:
                    roster.answered(step.pool, "/work");
                    break;
                case Step::shareAnswer:
                    roster.answered(step.pool, "/share");
                    break;
                case Step::failure:
                    roster.failed(step.pool, "Connect failed: Connection refused");
                    break;
                case Step::silenceCheck:
                    roster.leaveIfSilent(step.pool);
                    break;
                case Step::pipelineFailed:
                    // The second argument says whether the pipeline delivered; true restarts the
                    // count of failed pipelines, false adds one, and the third false in a row
                    // leaves.
                    roster.pipelineFailed(step.pool, false);
                    break;
                case Step::pipelineDelivered:
                    roster.pipelineFailed(step.pool, true);
                    break;
            }
            EXPECT_EQ(roster.current(), step.currentAfter)
                << "after the step at " << step.at.count();
        }
        // Every story starts on pool 0 and only moves down one pool at a time, so the number of
        // switches equals the index it ends on, e.g. two switches for the story that ends on pool
        // 2.
        EXPECT_EQ(roster.switches(), roster.current() == 0 ? 0u : roster.current());
    }
}

TEST(PoolRoster, FailoverLineNamesThePoolItsLastErrorAndTheBackup) {
    std::ostringstream log;
    Common::ManualClock clock(kStart);
    PoolRoster roster(threePools(), PoolRosterSettings{.log = &log}, clock);
    std::vector<std::size_t> told;
    const ListenerRegistration listening =
        roster.addSwitchListener([&](std::size_t current) { told.push_back(current); });
    // A failure sets the pool's outage deadline to 30 s after it, here kStart + 30s; the error
    // text is kept for the failover line.
    roster.failed(0, "pool HTTP 503 busy");
    EXPECT_EQ(roster.outageDeadline(0), kStart + 30s);
    setNow(clock, kStart + 31s);
    // No answer has come since the roster was built at kStart, so at 31 s the pool is past its
    // limit and is left for pool 1.
    ASSERT_TRUE(roster.leaveIfSilent(0));
    // Another error text is used where the pool gave none.
    setNow(clock, kStart + 32s);
    // Pool 1 recorded no error of its own, so the reason given to leave is what appears in its
    // failover line.
    ASSERT_TRUE(roster.leave(1, "invio share bloccato"));
    // Listeners get the index of the new current pool, once per switch, in order.
    EXPECT_EQ(told, (std::vector<std::size_t>{1, 2}));
    const std::string text = log.str();
    EXPECT_NE(text.find("  pool https://a.example:1 unavailable (pool HTTP 503 busy); mining on "
                        "backup pool https://b.example:2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  pool https://b.example:2 unavailable (invio share bloccato); mining on "
                        "backup pool https://c.example:3\n"),
              std::string::npos)
        << text;
    // Two failovers and exactly two newline-terminated lines: nothing else was logged.
    EXPECT_EQ(TestSupport::countOccurrences(text, "\n"), 2u);
    // Nothing left after the last pool.
    setNow(clock, kStart + 33s);
    // There is no backup after pool 2, so leave refuses and the last pool has no outage deadline
    // at all.
    EXPECT_FALSE(roster.leave(2, "x"));
    EXPECT_EQ(roster.outageDeadline(2), SteadyTime::max());
}

TEST(PoolRoster, PreferredPoolsAreProbedOncePerIntervalAndTheFirstToAnswerReturns) {
    std::ostringstream log;
    {
        // Nothing to probe while the first pool is mined, however long.
        Common::ManualClock clock(kStart);
        PoolRoster roster(threePools(), PoolRosterSettings{.log = &log}, clock);
        // Even after 1000 s on pool 0 there is no preferred pool to probe, and nextProbeAt reports
        // no time.
        setNow(clock, kStart + 1000s);
        EXPECT_TRUE(roster.probesDue().empty());
        EXPECT_EQ(roster.nextProbeAt(), SteadyTime::max());
    }
    Common::ManualClock clock(kStart);
    PoolRoster roster(threePools(), PoolRosterSettings{.log = &log}, clock);

    // Leaves pool 0 at 30 s and pool 1 at 60 s, so pools 0 and 1 are both preferred to the current
    // pool 2.
    setNow(clock, kStart + 30s);
    ASSERT_TRUE(roster.leaveIfSilent(0));
    setNow(clock, kStart + 60s);
    ASSERT_TRUE(roster.leaveIfSilent(1));
    // Counted from the first time the rig left its first pool.
    EXPECT_EQ(roster.nextProbeAt(), kStart + 90s);
    setNow(clock, kStart + 89s);
    EXPECT_TRUE(roster.probesDue().empty());
    setNow(clock, kStart + 90s);
    // Both preferred pools come due together, in index order, 60 s after the first leave at 30 s.
    EXPECT_EQ(roster.probesDue(), (std::vector<std::size_t>{0, 1}));
    // Once per interval.
    setNow(clock, kStart + 91s);
    EXPECT_TRUE(roster.probesDue().empty());
    // Taking the due probes moves the schedule on by the interval: 90 s + 60 s = 150 s.
    EXPECT_EQ(roster.nextProbeAt(), kStart + 150s);

    // The second pool answers: the rig comes back to it and keeps probing the first.
    setNow(clock, kStart + 151s);
    ASSERT_TRUE(roster.returnTo(1));
    EXPECT_EQ(roster.current(), 1u);
    // The probe of pool 0 is counted again from the return at 151 s, 151 + 60 = 211 s, and not
    // from the old schedule of 150 s.
    EXPECT_EQ(roster.nextProbeAt(), kStart + 211s);
    setNow(clock, kStart + 211s);
    EXPECT_EQ(roster.probesDue(), (std::vector<std::size_t>{0}));
    // A pool that is not preferred to the current one cannot "return".
    setNow(clock, kStart + 212s);
    // Pool 2 ranks below the current pool 1, so this is refused and current() stays 1.
    EXPECT_FALSE(roster.returnTo(2));
    setNow(clock, kStart + 213s);
    ASSERT_TRUE(roster.returnTo(0));
    EXPECT_EQ(roster.current(), 0u);
    // On pool 0 no pool is preferred, so nothing is scheduled.
    EXPECT_EQ(roster.nextProbeAt(), SteadyTime::max());
    // The pool is fresh again: its silence counts from the return.
    setNow(clock, kStart + 242s);
    // The return was at 213 s: 242 s is 29 s of silence and stays, 243 s is 30 s and leaves.
    EXPECT_FALSE(roster.leaveIfSilent(0));
    setNow(clock, kStart + 243s);
    EXPECT_TRUE(roster.leaveIfSilent(0));

    const std::string text = log.str();
    EXPECT_NE(text.find("  pool https://b.example:2 answers again; mining on it\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  pool https://a.example:1 answers again; mining on it\n"),
              std::string::npos)
        << text;
}

TEST(PoolRoster, ASinglePoolNeverMoves) {
    std::ostringstream log;
    Common::ManualClock clock(kStart);
    // With one pool there is never a backup, so every way of leaving returns false and nothing is
    // logged.
    PoolRoster roster({RosterPool{"http://only:1", nullptr}}, PoolRosterSettings{.log = &log},
                      clock);
    setNow(clock, kStart + 3600s);
    EXPECT_FALSE(roster.leaveIfSilent(0));
    EXPECT_FALSE(roster.leave(0, "blocked"));
    for (int i = 0; i < 10; ++i) {
        // Ten failed pipelines, well past the three that leave elsewhere, still do not move a
        // roster with one pool.
        EXPECT_FALSE(roster.pipelineFailed(0, false));
    }
    EXPECT_TRUE(roster.probesDue().empty());
    EXPECT_EQ(roster.current(), 0u);
    EXPECT_EQ(log.str(), "");
}

}  // namespace

namespace {

TEST(PoolRoster, TheMonitorHearsWhichPoolIsMinedAndCountsFailoversOnly) {
    Monitoring::MonitorSettings settings;
    settings.version = "5.0.0";
    settings.mode = "local_sign";
    settings.worker = "rig";
    settings.threads = 1;
    settings.pools = {Monitoring::PoolInfo{"a.example:1", "https://a.example:1"},
                      Monitoring::PoolInfo{"b.example:2", "https://b.example:2"}};
    // The monitor is told the same two pools, by name and address, that the roster gets; the third
    // RosterPool field carries the name the metrics are labelled with.
    Monitoring::MinerMonitor monitor(settings);
    std::ostringstream log;
    Common::ManualClock clock(kStart);
    PoolRoster roster({RosterPool{"https://a.example:1", nullptr, "a.example:1"},
                       RosterPool{"https://b.example:2", nullptr, "b.example:2"}},
                      PoolRosterSettings{.log = &log}, clock);
    // The registration must stay alive while switches are to reach the monitor, so it is kept for
    // the whole test.
    const ListenerRegistration reporting = reportPoolSwitches(roster, &monitor);
    auto value = [&](const std::string& sample) {
        const std::string text = monitor.metricsText();
        // Finds the sample at the start of a line and returns what follows the single space up to
        // the line's end, or "absent". For the text "\nfoo 1\n" and sample "foo", at is the first
        // newline, and the value starts at at + 3 + 2 and runs one character.
        const std::size_t at = text.find("\n" + sample + " ");
        return at == std::string::npos
                   ? std::string("absent")
                   : text.substr(at + sample.size() + 2,
                                 text.find('\n', at + 1) - at - sample.size() - 2);
    };
    setNow(clock, kStart + 30s);
    ASSERT_TRUE(roster.leaveIfSilent(0));
    EXPECT_EQ(value(R"(qor_miner_pool_active{pool="a.example:1"})"), "0");
    EXPECT_EQ(value(R"(qor_miner_pool_active{pool="b.example:2"})"), "1");
    // One failover counted after the leave from pool a.
    EXPECT_EQ(value("qor_miner_pool_failovers_total"), "1");
    setNow(clock, kStart + 91s);
    // A return flips the active gauges back to pool a.
    ASSERT_TRUE(roster.returnTo(0));
    EXPECT_EQ(value(R"(qor_miner_pool_active{pool="a.example:1"})"), "1");
    EXPECT_EQ(value(R"(qor_miner_pool_active{pool="b.example:2"})"), "0");
    // Coming back is no failover.
    EXPECT_EQ(value("qor_miner_pool_failovers_total"), "1");
}

}  // namespace

namespace {

// Two pools that are never connected to, with the failover lines kept.
std::vector<RosterPool> twoPools() {
    return {RosterPool{"https://a.example:1", nullptr}, RosterPool{"https://b.example:2", nullptr}};
}

TEST(PoolRoster, APoolLeftAgainSoonAfterItsReturnWaitsTwiceAsLongForItsNextProbe) {
    std::ostringstream log;
    Common::ManualClock clock(kStart);
    PoolRoster roster(twoPools(), PoolRosterSettings{.log = &log}, clock);
    // The first leave waits the probe interval.
    setNow(clock, kStart);
    // The leave itself needs no silence: it is asked for with a reason at kStart, and the first
    // wait is the 60 s probe interval.
    ASSERT_TRUE(roster.leave(0, "blocked"));
    EXPECT_EQ(roster.nextProbeAt(), kStart + 60s);
    setNow(clock, kStart + 60s);
    EXPECT_EQ(roster.probesDue(), (std::vector<std::size_t>{0}));
    setNow(clock, kStart + 61s);
    ASSERT_TRUE(roster.returnTo(0));

    // Each leave within 10 minutes of the return doubles the wait, for every probe of the pool
    // while it is not mined, up to 30 minutes.
    SteadyTime now = kStart + 61s;
    // Doubling from 60 s: 120, 240, 480, 960, then 1920 is held at 1800 s, and so are the rounds
    // after it.
    const std::chrono::seconds waits[] = {120s, 240s, 480s, 960s, 1800s, 1800s};
    for (const std::chrono::seconds wait : waits) {
        SCOPED_TRACE(wait.count());
        // Each leave comes 599 s after the return, one second inside the ten minutes, so it counts
        // as leaving again soon; 600 s, as at the end, does not.
        now += 599s;
        setNow(clock, now);
        // No answer has come since the return, so 599 s of silence is far past the 30 s limit.
        ASSERT_TRUE(roster.leaveIfSilent(0));
        EXPECT_EQ(roster.probeWait(0), wait);
        EXPECT_EQ(roster.nextProbeAt(), now + wait);
        setNow(clock, now + wait - 1s);
        EXPECT_TRUE(roster.probesDue().empty());
        setNow(clock, now + wait);
        EXPECT_EQ(roster.probesDue(), (std::vector<std::size_t>{0}));
        // The doubled wait also spaces the probe after the due one, so the next is another wait
        // later.
        EXPECT_EQ(roster.nextProbeAt(), now + 2 * wait);
        // Returns one wait after that probe, i.e. two waits after the leave, before the next
        // round.
        now += 2 * wait;
        setNow(clock, now);
        ASSERT_TRUE(roster.returnTo(0));
    }
    // Ten minutes of sound service: the next leave waits the probe interval again.
    now += 600s;
    setNow(clock, now);
    ASSERT_TRUE(roster.leave(0, "blocked"));
    // After 600 s on the pool since its return the wait is back to 60 s.
    EXPECT_EQ(roster.probeWait(0), 60s);
    EXPECT_EQ(roster.nextProbeAt(), now + 60s);
}

TEST(PoolRoster, APoolLeftForItsSharesMustProveItsShareEndpointBeforeItIsTakenBack) {
    struct Case {
        const char* name;
        bool shareAnswersCount;  // presigned
        enum Leave { blockedSending, silence, failedPipelines } leave;
        bool lastWorkFailed;
        bool proofNeeded;
    };
    // Only two cases need proof: a local-sign pool left because share sending was blocked, and a
    // presigned pool left for silence while its last work request had answered. Silence with
    // failing work, local-sign silence and failed pipelines need none.
    const Case cases[] = {
        {"local-sign blocked sending", false, Case::blockedSending, false, true},
        {"local-sign silence", false, Case::silence, false, false},
        {"local-sign silence, work failing", false, Case::silence, true, false},
        {"presigned silence while its work answered", true, Case::silence, false, true},
        {"presigned silence with its work failing", true, Case::silence, true, false},
        {"presigned failed pipelines", true, Case::failedPipelines, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream log;
        PoolRosterSettings settings;
        settings.shareAnswersCount = c.shareAnswersCount;
        settings.log = &log;
        Common::ManualClock clock(kStart);
        PoolRoster roster(twoPools(), settings, clock);
        setNow(clock, kStart + 1s);
        // The third argument of failed names the path; a failed "/work" after the answer makes the
        // pool's last work request the failing one.
        roster.answered(0, "/work");
        if (c.lastWorkFailed) {
            roster.failed(0, "Connect failed: Connection refused", "/work");
        }
        // A refusal or an answer of a share before the leave proves nothing about after it.
        setNow(clock, kStart + 2s);
        // The share answer at 2 s still leaves 38 s of silence by 40 s, so even the presigned
        // roster leaves.
        roster.answered(0, "/share");
        switch (c.leave) {
            case Case::blockedSending:
                setNow(clock, kStart + 40s);
                ASSERT_TRUE(roster.leave(0, "share sending blocked for 30 s"));
                break;
            case Case::silence:
                setNow(clock, kStart + 40s);
                ASSERT_TRUE(roster.leaveIfSilent(0));
                break;
            case Case::failedPipelines:
                setNow(clock, kStart + 40s);
                // The leave is decided by the third failed pipeline in a row, and only that call
                // returns true.
                roster.pipelineFailed(0, false);
                roster.pipelineFailed(0, false);
                ASSERT_TRUE(roster.pipelineFailed(0, false));
                break;
        }
        EXPECT_EQ(roster.needsShareProof(0), c.proofNeeded);
        // Answered work is no proof; an answered share is.
        setNow(clock, kStart + 41s);
        roster.answered(0, "/work");
        EXPECT_EQ(roster.needsShareProof(0), c.proofNeeded);
        setNow(clock, kStart + 42s);
        roster.answered(0, "/share");
        EXPECT_FALSE(roster.needsShareProof(0));
        // Pool 1 was never left, so it never needs proof.
        EXPECT_FALSE(roster.needsShareProof(1));
    }
}

TEST(PoolRoster, BlockedSendingSaysSoAndGivesThePoolsLastError) {
    std::ostringstream log;
    Common::ManualClock clock(kStart);
    PoolRoster roster(threePools(), PoolRosterSettings{.log = &log}, clock);
    // An error recorded against "/share" is still the pool's last error and is joined to the
    // reason with ": " in its line.
    roster.failed(0, "pool HTTP 503 busy", "/share");
    setNow(clock, kStart + 40s);
    ASSERT_TRUE(roster.leave(0, "share sending blocked for 30 s"));
    setNow(clock, kStart + 80s);
    // Pool b recorded no error, so its line carries the reason alone.
    ASSERT_TRUE(roster.leave(1, "share sending blocked for 30 s"));
    const std::string text = log.str();
    EXPECT_NE(text.find("  pool https://a.example:1 unavailable (share sending blocked for 30 s: "
                        "pool HTTP 503 busy); mining on backup pool https://b.example:2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  pool https://b.example:2 unavailable (share sending blocked for 30 s); "
                        "mining on backup pool https://c.example:3\n"),
              std::string::npos)
        << text;
}

TEST(PoolRoster, AListenerWhoseRegistrationEndedIsNotCalled) {
    std::ostringstream log;
    Common::ManualClock clock(kStart);
    PoolRoster roster(threePools(), PoolRosterSettings{.log = &log}, clock);
    std::vector<std::string> told;
    // Starts empty and only gains a listener by the move assignment inside the block.
    ListenerRegistration kept;
    {
        // Destroyed at the end of the block, which ends its listener, so "ended" never appears.
        ListenerRegistration ended = roster.addSwitchListener(
            [&](std::size_t current) { told.push_back("ended " + std::to_string(current)); });
        ListenerRegistration moved = roster.addSwitchListener(
            [&](std::size_t current) { told.push_back("kept " + std::to_string(current)); });
        kept = std::move(moved);  // the listener stays with the registration it moved to
    }
    // Ended at once with end(): the retry of the current pool below, which would tell probe
    // listeners, records nothing.
    ListenerRegistration probeListening = roster.addProbeListener([&] { told.push_back("probe"); });
    probeListening.end();
    setNow(clock, kStart + 31s);
    ASSERT_TRUE(roster.leaveIfSilent(0));
    setNow(clock, kStart + 32s);
    roster.retrying(1);
    EXPECT_EQ(told, (std::vector<std::string>{"kept 1"}));
    // After end() the kept listener is not called for the next switch to pool 2.
    kept.end();
    setNow(clock, kStart + 33s);
    ASSERT_TRUE(roster.leave(1, "invio share bloccato"));
    EXPECT_EQ(told, (std::vector<std::string>{"kept 1"}));
}

TEST(PoolRoster, WhileTheCurrentPoolFailsEveryPreferredPoolIsProbedAtEachRetry) {
    std::ostringstream log;
    Common::ManualClock clock(kStart);
    PoolRoster roster(threePools(), PoolRosterSettings{.log = &log}, clock);
    int told = 0;
    const ListenerRegistration listening = roster.addProbeListener([&] { ++told; });
    // Failures of the first pool while it is mined have nothing to look back to.
    setNow(clock, kStart + 1s);
    // On pool 0 no pool is preferred, so a retry tells no probe listener and schedules nothing.
    roster.retrying(0);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(roster.nextProbeAt(), SteadyTime::max());

    setNow(clock, kStart + 30s);
    ASSERT_TRUE(roster.leaveIfSilent(0));
    setNow(clock, kStart + 60s);
    ASSERT_TRUE(roster.leaveIfSilent(1));
    EXPECT_EQ(roster.nextProbeAt(), kStart + 90s);
    // A pool the rig has left failing again changes nothing.
    setNow(clock, kStart + 61s);
    // Pools 0 and 1 are not current, so their retries leave the listener count and the 90 s
    // schedule untouched.
    roster.retrying(0);
    setNow(clock, kStart + 62s);
    roster.retrying(1);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(roster.nextProbeAt(), kStart + 90s);
    // The current pool retrying: both preferred pools are due now, and the probe is told.
    setNow(clock, kStart + 63s);
    // A retry of the current backup pool makes every preferred pool due at once and tells the
    // probe listener once.
    roster.retrying(2);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(roster.nextProbeAt(), kStart + 63s);
    EXPECT_EQ(roster.probesDue(), (std::vector<std::size_t>{0, 1}));
    // Taking them counts the next probe an interval from now: 63 + 60 = 123 s.
    EXPECT_EQ(roster.nextProbeAt(), kStart + 123s);
    // Its next retry makes them due again.
    setNow(clock, kStart + 65s);
    // Each retry brings the probes forward again, two seconds after the last, well before 123 s.
    roster.retrying(2);
    EXPECT_EQ(told, 2);
    EXPECT_EQ(roster.probesDue(), (std::vector<std::size_t>{0, 1}));
    // Back on the first pool nothing is probed.
    setNow(clock, kStart + 66s);
    ASSERT_TRUE(roster.returnTo(0));
    setNow(clock, kStart + 67s);
    roster.retrying(0);
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(roster.probesDue().empty());
}

}  // namespace
