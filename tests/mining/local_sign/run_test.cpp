#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/run_stop.h"
#include "common/steady_clock.h"
#include "common/string_tools.h"
#include "crypto/ml_dsa65.h"
#include "identity/mining_key.h"
#include "mining/local_sign/run.h"
#include "pow/veltrane_power.h"
#include "tests/support/locked_log.h"
#include "tests/support/one_pool.h"
#include "tests/support/scripted_pool.h"
#include "tests/support/wait_until.h"

using namespace Mining;
using namespace TestSupport;
using namespace Tavrin;

namespace {

std::string executableDirectory() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    EXPECT_GT(length, 0);
    const std::string executable(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
    return executable.substr(0, executable.rfind('/'));
}

TEST(LocalSignRun, SecretFilePathAndLine) {
    struct Case {
        std::string secretFile;
        std::string expectedPath;
    };
    const Case cases[] = {
        {"", executableDirectory() + "/miner-secret.key"},
        {"/srv/rig/secret.key", "/srv/rig/secret.key"},
        {"relative.key", "relative.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secretFile);
        EXPECT_EQ(localSignSecretPath(c.secretFile), c.expectedPath);
    }
    EXPECT_EQ(localSignSecretLine("/a/miner-secret.key", false), "/a/miner-secret.key (loaded)");
    EXPECT_EQ(localSignSecretLine("/a/miner-secret.key", true),
              "/a/miner-secret.key (new: keep this file, it makes your mining key yours)");
}

// A local-sign job at difficulty 1 (every nonce is a share) over a 76-byte blob.
std::string workReply(int job) {
    std::string blob;
    for (int i = 0; i < 76; ++i) {
        blob += Common::toHex(&i, 1);
    }
    Common::JsonValue reply(Common::JsonValue::OBJECT);
    reply.set("protocol", "qor-localsign-v3");
    reply.set("seed", "11" + std::string(62, 'a'));
    std::string jobId = std::to_string(job);
    jobId.insert(jobId.begin(), 'j');
    reply.set("job", jobId);
    reply.set("count", 64);
    reply.set("nonce_offset", 39);
    reply.set("start", 0);
    reply.set("difficulty", 1);
    reply.set("hashing_blob", blob);
    reply.set("height", 7);
    return reply.toString();
}

// runLocalSign on a thread of its own; the stop signal ends it, at the latest on destruction.
// Plain HTTP connections to a scripted pool on 127.0.0.1.
ConnectionFactory factoryFor(const ScriptedPool& pool, const PoolConnectionLimits& limits = {}) {
    return makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", pool.port(), ""}, limits);
}

class BackgroundRun {
  public:
    BackgroundRun(const ConnectionFactory& factory, const LocalSignSettings& settings,
                  const ShareSubmitterSettings& shareSettings = {})
        : BackgroundRun(onePool(factory), settings, shareSettings, PoolRosterSettings{}) {}
    BackgroundRun(std::vector<RosterPool> pools, LocalSignSettings settings,
                  const ShareSubmitterSettings& shareSettings,
                  const PoolRosterSettings& rosterSettings)
        : runStop(settings.stop) {
        settings.shares = shareSettings;
        settings.roster = rosterSettings;
        thread = std::thread([this, pools, settings] { status = runLocalSign(pools, settings); });
    }
    ~BackgroundRun() { stop(); }
    // Requests the run's stop and returns how long the run took to end, in ns.
    std::int64_t stop() {
        const Common::SteadyTime start = Common::steadyNow();
        runStop.requestStop();
        if (thread.joinable()) {
            thread.join();
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Common::steadyNow() - start)
            .count();
    }

    Common::StopSource runStop;  // shares the settings' stop
    std::atomic<int> status{-1};
    std::thread thread;
};

// A pool that hands out difficulty-1 jobs and holds every "/share" open, never answering.
ScriptedReply stalledShares(std::atomic<int>& jobs, const ScriptedRequest& request) {
    if (request.path == "/work") {
        return ScriptedReply{200, "application/json", workReply(++jobs)};
    }
    ScriptedReply reply;
    reply.hold = true;
    return reply;
}

LocalSignSettings oneThreadSettings() {
    LocalSignSettings settings;
    settings.fetcher.address = "QxAddress";
    settings.fetcher.worker = "rig-1";
    settings.threads = 1;
    settings.statusInterval = 600;
    settings.fetcher.range = 64;
    settings.fetcher.minerSecret = std::string(64, 'c');
    settings.secretLine = "test";
    return settings;
}

TEST(LocalSignRun, StopDuringStalledShareRequestsEndsWithinTheStopDeadline) {
    std::atomic<int> jobs{0};
    ScriptedPool pool([&](const ScriptedRequest& request) { return stalledShares(jobs, request); });
    // A stop deadline far below the 15 s request bound of each batch.
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(500);
    BackgroundRun run(factoryFor(pool), oneThreadSettings(), shareSettings);
    // All three submitters wait on a held "/share"; more shares queue up behind them.
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return pool.heldOpen() == kShareSubmitterThreads; }, 60000))
        << "held: " << pool.heldOpen();
    const std::int64_t took = run.stop();
    EXPECT_EQ(run.status.load(), 0);
    // The stop waits for the stop deadline, not for the request bound of each batch.
    EXPECT_LT(took, 1'500'000'000) << "stop took " << took / 1'000'000 << " ms";
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] { return pool.heldClosedByClient() >= kShareSubmitterThreads; }, 5000));
}

TEST(LocalSignRun, TheStopReportsTheDropsThatNoLineHasCountedYet) {
    std::atomic<int> jobs{0};
    ScriptedPool pool([&](const ScriptedRequest& request) { return stalledShares(jobs, request); });
    ShareSubmitterSettings shareSettings;
    shareSettings.maxPendingShares = 2;
    shareSettings.stopDeadline = std::chrono::milliseconds(300);
    testing::internal::CaptureStderr();
    {
        BackgroundRun run(factoryFor(pool), oneThreadSettings(), shareSettings);
        // A third "/work" means that the 64 nonces of the first job were used up (one thread
        // takes them in order), so all of its shares were found: at most 3 x 16 of them sit in
        // the held requests and 2 in the queue, the rest were dropped.
        EXPECT_TRUE(pool.waitForRequests("/work", 3, 60000));
        run.stop();
        EXPECT_EQ(run.status.load(), 0);
    }
    const std::string error = testing::internal::GetCapturedStderr();
    const std::string head = "  coda share piena: scartate le ";
    std::uint64_t reported = 0;
    for (std::size_t at = error.find(head); at != std::string::npos;
         at = error.find(head, at + 1)) {
        reported += std::stoull(error.substr(at + head.size()));
    }
    // The first drop has its line at once; the drops after it, within 10 s, only at the stop.
    EXPECT_GE(reported, 64u - 3 * 16 - 2) << error;
}

TEST(LocalSignRun, SharesBlockedRule) {
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    const SharesBlockedRule standard;
    SharesBlockedRule short1s;
    short1s.pending = 40;
    short1s.after = seconds(1);
    struct Case {
        const char* name;
        const SharesBlockedRule& rule;
        std::uint64_t pending;
        nanoseconds sinceLastTake;
        bool blocked;
    };
    const Case cases[] = {
        {"255 pending for an hour", standard, 255, seconds(3600), false},
        {"256 pending for 30 s", standard, 256, seconds(30), true},
        {"256 pending, 1 ns short of 30 s", standard, 256, seconds(30) - nanoseconds(1), false},
        {"a full queue, just taken", standard, 1024, nanoseconds(0), false},
        {"nothing pending for an hour", standard, 0, seconds(3600), false},
        {"short rule: 41 pending for 1 s", short1s, 41, seconds(1), true},
        {"short rule: 40 pending for 1 s", short1s, 40, seconds(1), false},
        {"short rule: 41 pending for 0.999 s", short1s, 41, std::chrono::milliseconds(999), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sharesBlocked(c.rule, c.pending, c.sinceLastTake), c.blocked);
    }
}

TEST(LocalSignRun, BlockedShareSendingEndsTheRunWithStatus75) {
    std::atomic<int> jobs{0};
    ScriptedPool pool([&](const ScriptedRequest& request) { return stalledShares(jobs, request); });
    LocalSignSettings settings = oneThreadSettings();
    // The rule with a 1 s window and a backlog small enough to build up well within it.
    settings.sharesBlocked.pending = 10;
    settings.sharesBlocked.after = std::chrono::seconds(1);
    // The miner ends the process here; the test only notes that it was asked to, before any
    // thread of the run was told to stop.
    std::atomic<int> blockedActions{0};
    std::atomic<bool> stoppedAtAction{true};
    settings.onSharesBlocked = [&] {
        stoppedAtAction = settings.stop.stopRequested();
        ++blockedActions;
    };
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(300);
    testing::internal::CaptureStderr();
    std::int64_t returnedAt = 0;
    {
        BackgroundRun run(factoryFor(pool), settings, shareSettings);
        const bool ended = TestSupport::waitUntil([&] { return run.status.load() != -1; }, 60000);
        // On the scale of the pool's request stamps: steady-clock ns.
        returnedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         Common::steadyNow().time_since_epoch())
                         .count();
        EXPECT_TRUE(ended) << "the blocked run did not end by itself";
        EXPECT_EQ(run.status.load(), kSharesBlockedExitStatus);
        EXPECT_EQ(blockedActions.load(), 1);
        EXPECT_FALSE(stoppedAtAction.load()) << "the action must come before the shutdown";
    }
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        error.find("  invio share bloccato per 30 s; uscita protetta per riavvio automatico\n"),
        std::string::npos)
        << error;
    // All three submitters took a batch and were held; the rule waited its window after the
    // last of them (each request arrives just after its batch was taken).
    const auto shares = pool.requests("/share");
    ASSERT_EQ(shares.size(), kShareSubmitterThreads);
    std::int64_t lastTaken = 0;
    for (const ScriptedRequest& request : shares) {
        lastTaken = std::max(lastTaken, request.receivedAt);
    }
    EXPECT_GE(returnedAt - lastTaken, 900'000'000);
}

}  // namespace

namespace {

const std::string kSeedOfA = "a1" + std::string(62, '0');
const std::string kSeedOfB = "b2" + std::string(62, '0');

std::string blobHexForRun() {
    std::string blob;
    for (int i = 0; i < 76; ++i) {
        blob += Common::toHex(&i, 1);
    }
    return blob;
}

// A difficulty-1 job of `seed` named `job`, 512 nonces from 0.
std::string poolJob(const std::string& seed, const std::string& job) {
    Common::JsonValue reply(Common::JsonValue::OBJECT);
    reply.set("protocol", "qor-localsign-v3");
    reply.set("seed", seed);
    reply.set("job", job);
    reply.set("count", 512);
    reply.set("nonce_offset", 39);
    reply.set("start", 0);
    reply.set("difficulty", 1);
    reply.set("hashing_blob", blobHexForRun());
    reply.set("height", 7);
    return reply.toString();
}

ScriptedReply acceptShares(const ScriptedRequest& request) {
    return ScriptedReply{200, "application/json",
                         "{\"accepted\":" + std::to_string(request.body["shares"].size()) + "}"};
}

// A pool that hands out the jobs <prefix>1, <prefix>2, ... of `seed` and accepts every share.
// A pool that hands out one job ("a1") and then holds every request open, its shares included.
ScriptedReply oneJobThenHeld(std::atomic<int>& jobs, const ScriptedRequest& request) {
    if (request.path == "/work" && ++jobs == 1) {
        return ScriptedReply{200, "application/json", poolJob(kSeedOfA, "a1")};
    }
    ScriptedReply reply;
    reply.hold = true;
    return reply;
}

ScriptedReply honestPool(const std::string& seed, const std::string& prefix, std::atomic<int>& jobs,
                         const ScriptedRequest& request) {
    if (request.path == "/work") {
        return ScriptedReply{200, "application/json",
                             poolJob(seed, prefix + std::to_string(++jobs))};
    }
    return acceptShares(request);
}

// Every share a pool received verifies under the key of that pool's own seed.
void expectSharesSignedWith(const ScriptedPool& pool, const std::string& seedHex) {
    std::array<unsigned char, 32> seed{};
    Common::fromHex(seedHex, seed.data(), seed.size());
    const Identity::MiningKey key = Identity::deriveMiningKey(seed);
    std::vector<unsigned char> blob;
    Common::fromHex(blobHexForRun(), blob);
    for (const ScriptedRequest& request : pool.requests("/share")) {
        for (const Common::JsonValue& share : request.body["shares"].getArray()) {
            const std::int64_t nonce = share["nonce"].getInteger();
            for (int i = 0; i < 4; ++i) {
                blob[39 + i] = static_cast<unsigned char>(nonce >> (8 * i));
            }
            const Pow::HeaderDigest message =
                Pow::signingMessage(Pow::headerDigest(blob.data(), blob.size()));
            std::vector<unsigned char> signature;
            ASSERT_TRUE(Common::fromHex(share["signature"].getString(), signature));
            EXPECT_TRUE(Crypto::mlDsa65Verify(key.signingPublicKey.data(), message.data(),
                                              message.size(), signature.data(), signature.size()))
                << request.body["job"].getString() << " nonce " << nonce;
        }
    }
}

// Quick leave and return rules, with the failover lines kept.
PoolRosterSettings quickRoster(std::ostream& log) {
    PoolRosterSettings settings;
    settings.outageLimit = std::chrono::seconds(1);
    settings.returnProbeInterval = std::chrono::seconds(1);
    settings.log = &log;
    return settings;
}

TEST(LocalSignRun, FailsOverToTheBackupAndReturnsWithEachPoolsKey) {
    std::atomic<bool> firstDown{false};
    std::atomic<int> firstJobs{0};
    std::atomic<int> secondJobs{0};
    ScriptedPool first([&](const ScriptedRequest& request) {
        if (firstDown.load()) {
            ScriptedReply reply;
            reply.dropConnection = true;
            return reply;
        }
        return honestPool(kSeedOfA, "a", firstJobs, request);
    });
    ScriptedPool second([&](const ScriptedRequest& request) {
        return honestPool(kSeedOfB, "b", secondJobs, request);
    });
    TestSupport::LockedLog log;
    LocalSignSettings settings = oneThreadSettings();
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(500);
    shareSettings.maxBatchAge = std::chrono::seconds(2);
    BackgroundRun run({RosterPool{"http://first", factoryFor(first)},
                       RosterPool{"http://second", factoryFor(second)}},
                      settings, shareSettings, quickRoster(log));

    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return first.requests("/share").size() >= 2; }, 60000));
    firstDown.store(true);
    // The first pool is left once it has been silent for the outage limit.
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return second.requests("/share").size() >= 2; }, 60000))
        << log.str();
    EXPECT_TRUE(second.requests("/work").size() >= 1);
    // It answers again: the next probe's job is mined there.
    const std::string nextJob = "a" + std::to_string(firstJobs.load() + 1);
    firstDown.store(false);
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            for (const ScriptedRequest& request : first.requests("/share")) {
                if (request.body["job"].getString() == nextJob) {
                    return true;
                }
            }
            return false;
        },
        60000))
        << first.requests("/work").size() << " work requests at the first pool";
    run.stop();
    EXPECT_EQ(run.status.load(), 0);

    const std::string lines = log.str();
    EXPECT_NE(lines.find("  pool http://first unavailable ("), std::string::npos) << lines;
    EXPECT_NE(lines.find("); mining on backup pool http://second\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("  pool http://first answers again; mining on it\n"), std::string::npos)
        << lines;
    // Each pool got its own jobs' shares only, signed with the key of its own seed.
    for (const ScriptedRequest& request : first.requests("/share")) {
        EXPECT_EQ(request.body["job"].getString()[0], 'a');
    }
    for (const ScriptedRequest& request : second.requests("/share")) {
        EXPECT_EQ(request.body["job"].getString()[0], 'b');
    }
    expectSharesSignedWith(first, kSeedOfA);
    expectSharesSignedWith(second, kSeedOfB);
}

using TestSupport::CapturedStream;

// An unexpected failure of a pool thread (not a pool's doing: a broken lock, no memory) ends the
// run with one line naming the thread and status 1, as a failed hashing thread does, instead of
// leaving the rig hashing work it can no longer renew or send. Each thread is failed in turn,
// once the rig has mined for a while.
TEST(LocalSignRun, AnUnexpectedFailureOfAPoolThreadEndsTheRunWithItsLineAndStatus1) {
    for (const std::string target : {"work fetcher", "share submitter", "return probe"}) {
        SCOPED_TRACE(target);
        std::atomic<int> firstJobs{0};
        std::atomic<int> secondJobs{0};
        ScriptedPool first([&](const ScriptedRequest& request) {
            return honestPool(kSeedOfA, "a", firstJobs, request);
        });
        ScriptedPool second([&](const ScriptedRequest& request) {
            return honestPool(kSeedOfB, "b", secondJobs, request);
        });
        std::atomic<bool> armed{false};
        std::atomic<bool> claimed{false};
        std::atomic<std::int64_t> failedAt{0};
        LocalSignSettings settings = oneThreadSettings();
        settings.threadFault = [&, target](const std::string& thread) {
            // One thread of the name fails; the others of it work on.
            if (thread != target || claimed.exchange(true)) {
                return;
            }
            while (!armed.load() && !settings.stop.stopRequested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            failedAt.store(Common::steadyNow().time_since_epoch().count());
            throw std::runtime_error("injected fault");
        };
        ShareSubmitterSettings shareSettings;
        shareSettings.stopDeadline = std::chrono::milliseconds(500);
        TestSupport::LockedLog log;
        CapturedStream err(std::cerr);
        BackgroundRun run({RosterPool{"http://first", factoryFor(first)},
                           RosterPool{"http://second", factoryFor(second)}},
                          settings, shareSettings, quickRoster(log));
        if (target != "work fetcher") {
            // The rig mines and sends meanwhile.
            ASSERT_TRUE(TestSupport::waitUntil([&] { return first.requests("/share").size() >= 1; },
                                               60000));
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(2));  // the self-test is done
        }
        armed.store(true);
        ASSERT_TRUE(TestSupport::waitUntil([&] { return run.status.load() != -1; }, 10000))
            << "the run went on after the " << target << " failed";
        const auto took =
            Common::steadyNow().time_since_epoch() - Common::SteadyTime::duration(failedAt.load());
        run.thread.join();
        EXPECT_EQ(run.status.load(), 1);
        // The status loop sees it within a step; the stop that follows is the usual bounded one.
        EXPECT_LT(took, std::chrono::seconds(3))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        const std::string lines = err.str();
        EXPECT_NE(lines.find("  " + target + " thread failed: injected fault\n"), std::string::npos)
            << lines;
    }
}

TEST(LocalSignRun, BlockedShareSendingMovesToTheBackupInsteadOfEnding) {
    std::atomic<int> jobs{0};
    ScriptedPool first(
        [&](const ScriptedRequest& request) { return stalledShares(jobs, request); });
    std::atomic<int> secondJobs{0};
    ScriptedPool second([&](const ScriptedRequest& request) {
        return honestPool(kSeedOfB, "b", secondJobs, request);
    });
    TestSupport::LockedLog log;
    LocalSignSettings settings = oneThreadSettings();
    settings.sharesBlocked.pending = 10;
    settings.sharesBlocked.after = std::chrono::seconds(1);
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(300);
    // A request held at the pool just left lets its submitter go well within the 1 s rule.
    shareSettings.leftPoolGrace = std::chrono::milliseconds(200);
    PoolRosterSettings rosterSettings = quickRoster(log);
    rosterSettings.returnProbeInterval = std::chrono::hours(1);
    // Only the blocked-sending rule moves the rig: the pool's work is asked for less often than
    // a short silence limit would allow.
    rosterSettings.outageLimit = std::chrono::seconds(30);
    // The held share requests give up well within the rule's 1 s window (15 s against a real
    // pool, within the real 30 s), so that the submitters come free for the backup's shares.
    PoolConnectionLimits limits;
    limits.silenceTimeout = std::chrono::milliseconds(300);
    BackgroundRun run({RosterPool{"http://first", factoryFor(first, limits)},
                       RosterPool{"http://second", factoryFor(second)}},
                      settings, shareSettings, rosterSettings);
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return second.requests("/share").size() >= 3; }, 60000))
        << log.str();
    // The shares left with the first pool keep waiting there, and do not end the run mining on
    // the second: it still runs well after the rule's window.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(run.status.load(), -1);
    run.stop();
    EXPECT_EQ(run.status.load(), 0);
    // The line says what moved the rig (it goes on mining: no word of an exit) and gives the
    // first pool's last error: why its shares did not get through.
    EXPECT_NE(log.str().find("  pool http://first unavailable (share sending blocked for 1 s: HTTP "
                             "request timed out waiting for a response); mining on backup pool "
                             "http://second\n"),
              std::string::npos)
        << log.str();
    EXPECT_EQ(log.str().find("uscita protetta"), std::string::npos) << log.str();
}

// Whether `log` has the line of the first pool coming back.
bool firstPoolReturned(const TestSupport::LockedLog& log) {
    return log.str().find("  pool http://first answers again; mining on it\n") != std::string::npos;
}

std::int64_t msSince(Common::SteadyTime start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Common::steadyNow() - start)
        .count();
}

TEST(LocalSignRun, APoolLeftForItsSharesComesBackOnlyOnceItTakesAShareBatchAgain) {
    struct Case {
        const char* name;
        bool hold;  // "/share" held unanswered, else answered 503
    };
    for (const Case& c : {Case{"503", false}, Case{"held", true}}) {
        SCOPED_TRACE(c.name);
        // The first pool hands out work all along, but takes no share until told to.
        std::atomic<bool> takesShares{false};
        std::atomic<int> firstJobs{0};
        ScriptedPool first([&](const ScriptedRequest& request) {
            if (request.path == "/work" || takesShares.load()) {
                return honestPool(kSeedOfA, "a", firstJobs, request);
            }
            ScriptedReply reply;
            reply.hold = c.hold;
            reply.status = 503;
            reply.body = R"({"error":"busy"})";
            return reply;
        });
        std::atomic<int> secondJobs{0};
        ScriptedPool second([&](const ScriptedRequest& request) {
            return honestPool(kSeedOfB, "b", secondJobs, request);
        });
        TestSupport::LockedLog log;
        LocalSignSettings settings = oneThreadSettings();
        settings.sharesBlocked.pending = 10;
        settings.sharesBlocked.after = std::chrono::seconds(1);
        ShareSubmitterSettings shareSettings;
        shareSettings.stopDeadline = std::chrono::milliseconds(300);
        // A request held at the pool just left lets its submitter go well within the 1 s rule.
        shareSettings.leftPoolGrace = std::chrono::milliseconds(200);
        // The stranded batches stay within their (real, 100 s) age all through, and only the
        // blocked-sending rule leaves the pool (its work is asked for less often than 1 s).
        PoolRosterSettings rosterSettings = quickRoster(log);
        rosterSettings.outageLimit = std::chrono::seconds(30);
        const auto probeInterval = std::chrono::seconds(2);
        rosterSettings.returnProbeInterval = probeInterval;
        PoolConnectionLimits limits;
        limits.silenceTimeout = std::chrono::milliseconds(300);
        BackgroundRun run({RosterPool{"http://first", factoryFor(first, limits)},
                           RosterPool{"http://second", factoryFor(second)}},
                          settings, shareSettings, rosterSettings);
        ASSERT_TRUE(
            TestSupport::waitUntil([&] { return second.requests("/share").size() >= 3; }, 60000))
            << log.str();
        const std::size_t firstWork = first.requests("/work").size();
        const std::size_t firstShares = first.requests("/share").size();

        // Probe after probe finds "/share" still not answering: the rig stays on the backup, and
        // the first pool is not even asked for work.
        std::this_thread::sleep_for(3 * probeInterval);
        EXPECT_FALSE(firstPoolReturned(log)) << log.str();
        EXPECT_EQ(first.requests("/work").size(), firstWork);
        EXPECT_GT(first.requests("/share").size(), firstShares);

        // It takes shares again: the rig is back within one probe interval, mining its work.
        const int jobsBefore = firstJobs.load();
        const Common::SteadyTime fixedAt = Common::steadyNow();
        takesShares.store(true);
        ASSERT_TRUE(TestSupport::waitUntil([&] { return firstPoolReturned(log); }, 30000))
            << log.str();
        EXPECT_LE(msSince(fixedAt), 2000 + 2500) << log.str();
        // The probe's work is mined there, and its shares reach it.
        ASSERT_TRUE(TestSupport::waitUntil(
            [&] {
                for (const ScriptedRequest& request : first.requests("/share")) {
                    if (std::stoi(request.body["job"].getString().substr(1)) > jobsBefore) {
                        return true;
                    }
                }
                return false;
            },
            30000));
        const std::int64_t took = run.stop();
        EXPECT_EQ(run.status.load(), 0);
        EXPECT_LT(took, 3'000'000'000) << "stop took " << took / 1'000'000 << " ms";
        // Left once, back once.
        EXPECT_EQ(log.str().find("unavailable", log.str().find("unavailable") + 1),
                  std::string::npos)
            << log.str();
    }
}

TEST(LocalSignRun, StopWhileAReturnProbeHoldsAShareBatchAtTheLeftPool) {
    // The first pool answers 503 to every "/share" until the rig has left it, then holds them.
    std::atomic<bool> holdShares{false};
    std::atomic<int> firstJobs{0};
    ScriptedPool first([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            return honestPool(kSeedOfA, "a", firstJobs, request);
        }
        ScriptedReply reply;
        reply.hold = holdShares.load();
        reply.status = 503;
        reply.body = R"({"error":"busy"})";
        return reply;
    });
    std::atomic<int> secondJobs{0};
    ScriptedPool second([&](const ScriptedRequest& request) {
        return honestPool(kSeedOfB, "b", secondJobs, request);
    });
    TestSupport::LockedLog log;
    LocalSignSettings settings = oneThreadSettings();
    settings.sharesBlocked.pending = 10;
    settings.sharesBlocked.after = std::chrono::seconds(1);
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(500);
    // A request held at the pool just left lets its submitter go well within the 1 s rule.
    shareSettings.leftPoolGrace = std::chrono::milliseconds(200);
    PoolRosterSettings rosterSettings = quickRoster(log);
    rosterSettings.outageLimit = std::chrono::seconds(30);
    BackgroundRun run({RosterPool{"http://first", factoryFor(first)},
                       RosterPool{"http://second", factoryFor(second)}},
                      settings, shareSettings, rosterSettings);
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return log.str().find("pool http://first unavailable") != std::string::npos; },
        60000));
    holdShares.store(true);
    // One submitter at a time works for a left pool: a second held request is the probe's.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.heldOpen() >= 2; }, 30000)) << log.str();
    const std::int64_t took = run.stop();
    EXPECT_EQ(run.status.load(), 0);
    EXPECT_LT(took, 3'000'000'000) << "stop took " << took / 1'000'000 << " ms";
    EXPECT_FALSE(firstPoolReturned(log)) << log.str();
}

TEST(LocalSignRun, WhileTheBackupFailsTooThePrimaryIsTakenBackAtTheBackupsRetry) {
    std::atomic<bool> firstDown{false};
    std::atomic<bool> secondDown{false};
    std::atomic<int> firstJobs{0};
    std::atomic<int> secondJobs{0};
    auto downOr = [](std::atomic<bool>& down, const ScriptedReply& reply) {
        if (!down.load()) {
            return reply;
        }
        ScriptedReply dropped;
        dropped.dropConnection = true;
        return dropped;
    };
    ScriptedPool first([&](const ScriptedRequest& request) {
        return downOr(firstDown, honestPool(kSeedOfA, "a", firstJobs, request));
    });
    ScriptedPool second([&](const ScriptedRequest& request) {
        return downOr(secondDown, honestPool(kSeedOfB, "b", secondJobs, request));
    });
    TestSupport::LockedLog log;
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(300);
    // No probe would come in the test's time but for the backup's own failures.
    PoolRosterSettings rosterSettings = quickRoster(log);
    rosterSettings.returnProbeInterval = std::chrono::hours(1);
    BackgroundRun run({RosterPool{"http://first", factoryFor(first)},
                       RosterPool{"http://second", factoryFor(second)}},
                      oneThreadSettings(), shareSettings, rosterSettings);
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return first.requests("/share").size() >= 2; }, 60000));
    firstDown.store(true);
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return second.requests("/share").size() >= 2; }, 60000))
        << log.str();
    firstDown.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(firstPoolReturned(log)) << log.str();

    // The backup fails: its first retry brings the probe that finds the first pool back.
    const Common::SteadyTime failedAt = Common::steadyNow();
    secondDown.store(true);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return firstPoolReturned(log); }, 30000)) << log.str();
    EXPECT_LE(msSince(failedAt), 5000) << log.str();
    const std::int64_t took = run.stop();
    EXPECT_EQ(run.status.load(), 0);
    EXPECT_LT(took, 3'000'000'000) << "stop took " << took / 1'000'000 << " ms";
}

TEST(LocalSignRun, TheFailoverLineSaysHowLongShareSendingWasBlocked) {
    EXPECT_EQ(sharesBlockedFailoverReason(std::chrono::seconds(30)),
              "share sending blocked for 30 s");
    EXPECT_EQ(sharesBlockedFailoverReason(std::chrono::milliseconds(1500)),
              "share sending blocked for 1 s");
    EXPECT_EQ(sharesBlockedFailoverReason(std::chrono::milliseconds(300)),
              "share sending blocked for 300 ms");
}

TEST(LocalSignRun, StopDuringAHeldReturnProbeAndWithSharesHeldAtTwoPools) {
    // The first pool hands out one job, then holds everything; the second holds its shares.
    std::atomic<int> firstJobs{0};
    ScriptedPool first(
        [&](const ScriptedRequest& request) { return oneJobThenHeld(firstJobs, request); });
    std::atomic<int> secondJobs{0};
    ScriptedPool second([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            return ScriptedReply{200, "application/json",
                                 poolJob(kSeedOfB, "b" + std::to_string(++secondJobs))};
        }
        ScriptedReply reply;
        reply.hold = true;
        return reply;
    });
    TestSupport::LockedLog log;
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(500);
    PoolConnectionLimits limits;
    limits.silenceTimeout = std::chrono::milliseconds(500);
    BackgroundRun run({RosterPool{"http://first", factoryFor(first, limits)},
                       RosterPool{"http://second", factoryFor(second)}},
                      oneThreadSettings(), shareSettings, quickRoster(log));
    // Shares wait at both pools, and a return probe (a "/work" after the first) is held.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            return firstJobs.load() >= 3 && second.heldOpen() >= 1 &&
                   !first.requests("/share").empty();
        },
        60000))
        << log.str();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.heldOpen() >= 1; }, 10000));
    const std::int64_t took = run.stop();
    EXPECT_EQ(run.status.load(), 0);
    EXPECT_LT(took, 1'500'000'000) << "stop took " << took / 1'000'000 << " ms";
}

// The stop ends the return probe first; the submitters then drain against the silent first
// pool, whose silence runs out during the drain, so that the drain itself switches pools. The
// switch must reach no listener of the probe that is gone (AddressSanitizer reports the use
// of a freed probe otherwise).
TEST(LocalSignRun, ASwitchDuringTheStopsDrainReachesNoListenerOfTheProbeThatIsGone) {
    // The first pool hands out one job, then holds everything, its shares included.
    std::atomic<int> firstJobs{0};
    ScriptedPool first(
        [&](const ScriptedRequest& request) { return oneJobThenHeld(firstJobs, request); });
    std::atomic<int> secondJobs{0};
    ScriptedPool second([&](const ScriptedRequest& request) {
        return honestPool(kSeedOfB, "b", secondJobs, request);
    });
    TestSupport::LockedLog log;
    ShareSubmitterSettings shareSettings;
    // Longer than the roster's 1 s outage limit: the first pool's silence runs out in the drain.
    shareSettings.stopDeadline = std::chrono::milliseconds(2500);
    BackgroundRun run({RosterPool{"http://first", factoryFor(first)},
                       RosterPool{"http://second", factoryFor(second)}},
                      oneThreadSettings(), shareSettings, quickRoster(log));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return first.heldOpen() >= 1; }, 60000)) << log.str();
    // Silent for its whole outage limit before the stop: only a failure can leave it, and the
    // held share requests fail only when the drain's grace cuts them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(log.str().find("unavailable"), std::string::npos) << log.str();
    const std::int64_t took = run.stop();
    EXPECT_EQ(run.status.load(), 0);
    EXPECT_LT(took, 5'000'000'000) << "stop took " << took / 1'000'000 << " ms";
    EXPECT_NE(
        log.str().find("  pool http://first unavailable (" + std::string(kRequestCancelledMessage) +
                       "); mining on backup pool http://second\n"),
        std::string::npos)
        << "the drain did not switch pools: " << log.str();
}

TEST(LocalSignRun, APrimaryThatRefusesEveryWorkRequestIsLeftForTheBackup) {
    // A refusal of work means no work: the rig leaves such a pool like a silent one.
    for (const int status : {403, 404}) {
        SCOPED_TRACE(status);
        ScriptedPool first([&](const ScriptedRequest&) {
            return ScriptedReply{status, "application/json", "{\"error\":\"unknown worker\"}"};
        });
        std::atomic<int> secondJobs{0};
        ScriptedPool second([&](const ScriptedRequest& request) {
            return honestPool(kSeedOfB, "b", secondJobs, request);
        });
        TestSupport::LockedLog log;
        PoolRosterSettings rosterSettings = quickRoster(log);
        // Above the fetcher's longest back-off pause (5 s), as the real 30 s is: a pause alone
        // must not make the pool look silent.
        rosterSettings.outageLimit = std::chrono::seconds(6);
        rosterSettings.returnProbeInterval = std::chrono::hours(1);
        ShareSubmitterSettings shareSettings;
        shareSettings.stopDeadline = std::chrono::milliseconds(300);
        BackgroundRun run({RosterPool{"http://first", factoryFor(first)},
                           RosterPool{"http://second", factoryFor(second)}},
                          oneThreadSettings(), shareSettings, rosterSettings);
        EXPECT_TRUE(
            TestSupport::waitUntil([&] { return !second.requests("/share").empty(); }, 30000))
            << log.str();
        run.stop();
        EXPECT_EQ(run.status.load(), 0);
        EXPECT_NE(
            log.str().find("  pool http://first unavailable (pool HTTP " + std::to_string(status) +
                           " unknown worker); mining on backup pool http://second\n"),
            std::string::npos)
            << log.str();
    }
}

// A difficulty-1 pool whose "/share" replies trickle in a byte every 100 ms: a minute each.
ScriptedReply tricklingShares(std::atomic<int>& jobs, const ScriptedRequest& request) {
    if (request.path == "/work") {
        return ScriptedReply{200, "application/json",
                             poolJob(kSeedOfA, "a" + std::to_string(++jobs))};
    }
    ScriptedReply reply{200, "application/json",
                        "{\"accepted\":0,\"pad\":\"" + std::string(600, 'p') + "\"}"};
    reply.trickle = std::chrono::milliseconds(100);
    return reply;
}

TEST(LocalSignRun, ALeftPoolTricklingItsShareRepliesDoesNotHoldTheBackupsShares) {
    std::atomic<int> firstJobs{0};
    ScriptedPool first(
        [&](const ScriptedRequest& request) { return tricklingShares(firstJobs, request); });
    std::atomic<int> secondJobs{0};
    ScriptedPool second([&](const ScriptedRequest& request) {
        return honestPool(kSeedOfB, "b", secondJobs, request);
    });
    TestSupport::LockedLog log;
    LocalSignSettings settings = oneThreadSettings();
    settings.sharesBlocked.pending = 10;
    settings.sharesBlocked.after = std::chrono::seconds(1);
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(300);
    // The grace for requests in flight at the switch, scaled down like the rule's window.
    shareSettings.leftPoolGrace = std::chrono::milliseconds(200);
    PoolRosterSettings rosterSettings = quickRoster(log);
    rosterSettings.returnProbeInterval = std::chrono::hours(1);
    // No progress floor: the trickle alone would hold a submitter for a minute.
    PoolConnectionLimits limits;
    limits.progressFloorBytes = 0;
    BackgroundRun run({RosterPool{"http://first", factoryFor(first, limits)},
                       RosterPool{"http://second", factoryFor(second)}},
                      settings, shareSettings, rosterSettings);
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return log.str().find("mining on backup pool") != std::string::npos; }, 60000));
    const Common::SteadyTime switched = Common::steadyNow();
    // The submitters held by the left pool come free: the backup gets shares within seconds,
    // and the blocked-sending rule (1 s here) does not end a run that mines well there.
    EXPECT_TRUE(
        TestSupport::waitUntil([&] { return second.requests("/share").size() >= 3; }, 10000))
        << log.str();
    EXPECT_LT(Common::steadyNow() - switched, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(run.status.load(), -1) << log.str();
    run.stop();
    EXPECT_EQ(run.status.load(), 0);
}

// A difficulty-1 job reply whose body trickles in a byte every 100 ms.
ScriptedReply trickledJob(const std::string& seed, const std::string& job) {
    ScriptedReply reply{200, "application/json", poolJob(seed, job)};
    reply.trickle = std::chrono::milliseconds(100);
    return reply;
}

TEST(LocalSignRun, APrimaryTricklingItsWorkIsLeftWhenItsSilenceRunsOut) {
    std::atomic<int> firstJobs{0};
    ScriptedPool first([&](const ScriptedRequest& request) {
        if (request.path == "/work" && ++firstJobs > 1) {
            return trickledJob(kSeedOfA, "a" + std::to_string(firstJobs.load()));
        }
        return honestPool(kSeedOfA, "a", firstJobs, request);
    });
    std::atomic<int> secondJobs{0};
    ScriptedPool second([&](const ScriptedRequest& request) {
        return honestPool(kSeedOfB, "b", secondJobs, request);
    });
    TestSupport::LockedLog log;
    PoolRosterSettings rosterSettings = quickRoster(log);
    // Longer than the fetcher's 15 s between two requests for work, as the real 30 s is.
    rosterSettings.outageLimit = std::chrono::seconds(16);
    rosterSettings.returnProbeInterval = std::chrono::hours(1);
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(300);
    // No progress floor: the pool's outage limit alone must end the trickled request.
    PoolConnectionLimits limits;
    limits.progressFloorBytes = 0;
    BackgroundRun run({RosterPool{"http://first", factoryFor(first, limits)},
                       RosterPool{"http://second", factoryFor(second)}},
                      oneThreadSettings(), shareSettings, rosterSettings);
    ASSERT_TRUE(first.waitForRequests("/work", 1, 60000));
    const Common::SteadyTime answered = Common::steadyNow();
    ASSERT_TRUE(first.waitForRequests("/work", 2, 30000));
    // The trickled reply would take over half a minute; the pool is left 16 s after its last
    // job arrived.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !second.requests("/work").empty(); }, 30000))
        << log.str();
    EXPECT_LT(Common::steadyNow() - answered, std::chrono::seconds(22));
    run.stop();
    EXPECT_EQ(run.status.load(), 0);
    EXPECT_NE(log.str().find("  pool http://first unavailable (no work received for 16 s); "
                             "mining on backup pool http://second\n"),
              std::string::npos)
        << log.str();
}

TEST(LocalSignRun, AReturnProbesAnswerIsTakenWhileAWorkRequestToTheBackupIsStuck) {
    std::atomic<bool> firstDown{true};
    std::atomic<int> firstJobs{0};
    ScriptedPool first([&](const ScriptedRequest& request) {
        if (firstDown.load()) {
            ScriptedReply reply;
            reply.dropConnection = true;
            return reply;
        }
        return honestPool(kSeedOfA, "a", firstJobs, request);
    });
    // The backup hands out one job, then trickles every later "/work" for a minute.
    std::atomic<int> secondJobs{0};
    ScriptedPool second([&](const ScriptedRequest& request) {
        if (request.path == "/work" && ++secondJobs > 1) {
            return trickledJob(kSeedOfB, "b" + std::to_string(secondJobs.load()));
        }
        return honestPool(kSeedOfB, "b", secondJobs, request);
    });
    TestSupport::LockedLog log;
    PoolRosterSettings rosterSettings = quickRoster(log);
    rosterSettings.returnProbeInterval = std::chrono::seconds(2);
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(300);
    PoolConnectionLimits limits;
    limits.progressFloorBytes = 0;
    BackgroundRun run({RosterPool{"http://first", factoryFor(first)},
                       RosterPool{"http://second", factoryFor(second, limits)}},
                      oneThreadSettings(), shareSettings, rosterSettings);
    ASSERT_TRUE(second.waitForRequests("/work", 2, 60000)) << log.str();
    firstDown.store(false);
    const Common::SteadyTime upAgain = Common::steadyNow();
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] { return log.str().find("  pool http://first answers again") != std::string::npos; },
        20000))
        << log.str();
    // The probe's job is mined at once, not after the stuck request's minute.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !first.requests("/share").empty(); }, 20000));
    EXPECT_LT(Common::steadyNow() - upAgain, std::chrono::seconds(15));
    run.stop();
    EXPECT_EQ(run.status.load(), 0);
}

TEST(LocalSignRun, AStopEndsWithinThreeSecondsInTheNewFailureStates) {
    struct Case {
        const char* name;
        std::function<ScriptedReply(const ScriptedRequest&)> first;
        std::string path;  // the state holds once `count` requests here arrived
        std::size_t count;
    };
    std::atomic<int> jobs{0};
    const Case cases[] = {
        {"every work request refused",
         [](const ScriptedRequest&) {
             return ScriptedReply{403, "application/json", "{\"error\":\"unknown worker\"}"};
         },
         "/work", 2},
        {"a work reply trickling in",
         [](const ScriptedRequest&) { return trickledJob(kSeedOfA, "a1"); }, "/work", 1},
        {"share replies trickling in",
         [&jobs](const ScriptedRequest& request) { return tricklingShares(jobs, request); },
         "/share", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPool first(c.first);
        std::atomic<int> secondJobs{0};
        ScriptedPool second([&](const ScriptedRequest& request) {
            return honestPool(kSeedOfB, "b", secondJobs, request);
        });
        TestSupport::LockedLog log;
        PoolRosterSettings rosterSettings = quickRoster(log);
        // The rig stays with the failing pool for the whole case.
        rosterSettings.outageLimit = std::chrono::hours(1);
        PoolConnectionLimits limits;
        limits.progressFloorBytes = 0;
        BackgroundRun run({RosterPool{"http://first", factoryFor(first, limits)},
                           RosterPool{"http://second", factoryFor(second)}},
                          oneThreadSettings(), ShareSubmitterSettings{}, rosterSettings);
        ASSERT_TRUE(first.waitForRequests(c.path, c.count, 60000));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::int64_t took = run.stop();
        EXPECT_EQ(run.status.load(), 0);
        EXPECT_LT(took, 3'000'000'000) << "stop took " << took / 1'000'000 << " ms";
    }
}

}  // namespace
