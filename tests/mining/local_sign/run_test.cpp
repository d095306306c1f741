#include <gtest/gtest.h>
#include <unistd.h>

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

using TestSupport::ScriptedPool;
using TestSupport::ScriptedReply;
using TestSupport::ScriptedRequest;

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
    BackgroundRun(const ConnectionFactory& factory, const LocalSignSettings& settings) {
        stopSignalled.store(0);
        thread =
            std::thread([this, factory, settings] { status = runLocalSign(factory, settings); });
    }
    ~BackgroundRun() {
        stop();
        stopSignalled.store(0);
    }
    // Signals the stop and returns how long the run took to end, in ns.
    std::int64_t stop() {
        const std::int64_t start = steadyNanoseconds();
        stopSignalled.store(1);
        if (thread.joinable()) {
            thread.join();
        }
        return steadyNanoseconds() - start;
    }

    std::atomic<int> status{-1};
    std::thread thread;
};

TEST(LocalSignRun, StopDuringStalledShareRequestsEndsWithinTheStopDeadline) {
    std::atomic<int> jobs{0};
    ScriptedPool pool([&](const ScriptedRequest& request) {
        if (request.path == "/work") {
            return ScriptedReply{200, "application/json", workReply(++jobs)};
        }
        // Every "/share" is held open and never answered.
        ScriptedReply reply;
        reply.hold = true;
        return reply;
    });
    LocalSignSettings settings;
    settings.address = "QxAddress";
    settings.worker = "rig-1";
    settings.threads = 1;
    settings.statusInterval = 600;
    settings.range = 64;
    settings.minerSecret = std::string(64, 'c');
    settings.secretLine = "test";
    BackgroundRun run(makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", pool.port(), ""}),
                      settings);
    // All three submitters wait on a held "/share"; more shares queue up behind them.
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return pool.heldOpen() == kShareSubmitterThreads; }, 60000))
        << "held: " << pool.heldOpen();
    const std::int64_t took = run.stop();
    EXPECT_EQ(run.status.load(), 0);
    // The stop waits for the 2 s deadline, not for the 15 s request bound of each batch.
    EXPECT_LT(took, 3'000'000'000) << "stop took " << took / 1'000'000 << " ms";
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] { return pool.heldClosedByClient() >= kShareSubmitterThreads; }, 5000));
}

}  // namespace
