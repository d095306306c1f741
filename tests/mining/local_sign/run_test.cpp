#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "common/stop_signal.h"
#include "common/string_tools.h"
#include "mining/local_sign/run.h"
#include "mining/steady_time.h"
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
class BackgroundRun {
  public:
    BackgroundRun(const ConnectionFactory& factory, const LocalSignSettings& settings,
                  const ShareSubmitterSettings& shareSettings = {}) {
        Common::stopSignalled.store(0);
        thread = std::thread([this, factory, settings, shareSettings] {
            status = runLocalSign(factory, settings, shareSettings);
        });
    }
    ~BackgroundRun() {
        stop();
        Common::stopSignalled.store(0);
    }
    // Signals the stop and returns how long the run took to end, in ns.
    std::int64_t stop() {
        const std::int64_t start = steadyNanoseconds();
        Common::stopSignalled.store(1);
        if (thread.joinable()) {
            thread.join();
        }
        return steadyNanoseconds() - start;
    }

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
    settings.address = "QxAddress";
    settings.worker = "rig-1";
    settings.threads = 1;
    settings.statusInterval = 600;
    settings.range = 64;
    settings.minerSecret = std::string(64, 'c');
    settings.secretLine = "test";
    return settings;
}

TEST(LocalSignRun, StopDuringStalledShareRequestsEndsWithinTheStopDeadline) {
    std::atomic<int> jobs{0};
    ScriptedPool pool([&](const ScriptedRequest& request) { return stalledShares(jobs, request); });
    // A stop deadline far below the 15 s request bound of each batch.
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(500);
    BackgroundRun run(makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", pool.port(), ""}),
                      oneThreadSettings(), shareSettings);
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
        BackgroundRun run(makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", pool.port(), ""}),
                          oneThreadSettings(), shareSettings);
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
    // The rule with a 1 s window and a backlog small enough to build up well within it; the
    // run returns instead of ending the test process.
    settings.sharesBlocked.pending = 10;
    settings.sharesBlocked.after = std::chrono::seconds(1);
    settings.sharesBlocked.endProcess = false;
    ShareSubmitterSettings shareSettings;
    shareSettings.stopDeadline = std::chrono::milliseconds(300);
    testing::internal::CaptureStderr();
    std::int64_t returnedAt = 0;
    {
        BackgroundRun run(makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", pool.port(), ""}),
                          settings, shareSettings);
        const bool ended = TestSupport::waitUntil([&] { return run.status.load() != -1; }, 60000);
        returnedAt = steadyNanoseconds();
        EXPECT_TRUE(ended) << "the blocked run did not end by itself";
        EXPECT_EQ(run.status.load(), kSharesBlockedExitStatus);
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
