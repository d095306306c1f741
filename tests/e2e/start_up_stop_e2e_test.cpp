// A stop that reaches the real miner before or during its start-up self-test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

namespace {

using TestSupport::ChildProcess;

// Far longer than the self-test takes, even on a loaded machine.
constexpr int kStopTimeoutMs = 60000;

// Nothing listens there: a run that went on to mine would only print reconnect lines.
const char kPool[] = "http://127.0.0.1:1";
const std::string kAddress = "Q" + std::string(99, '7');

// Starts the miner with SIGINT and SIGTERM blocked and a SIGTERM already pending, as a supervisor
// may hand them over: the mask and pending signals survive exec, so the stop reaches the miner
// exactly when it unblocks them, whenever the test's signal would otherwise have come.
std::unique_ptr<ChildProcess> startWithPendingStop(const std::vector<std::string>& arguments) {
    // Everything the child needs is made before the fork: the child only blocks, raises and
    // execs.
    std::vector<std::string> texts = arguments;
    texts.insert(texts.begin(), QOR_MINER_BINARY);
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    return std::make_unique<ChildProcess>([&argv]() -> std::string {
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) == 0 && raise(SIGTERM) == 0) {
            execv(argv[0], argv.data());
        }
        _exit(127);
    });
}

struct Mode {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const Mode& value, std::ostream* out) {
    *out << value.name;
}

class MinerStartUpStop : public ::testing::TestWithParam<Mode> {};

TEST_P(MinerStartUpStop, AStopBeforeTheSelfTestEndsThePoolModeCleanlyWithoutMining) {
    TestSupport::TemporaryDirectory directory("start-up-stop");
    const std::string secretFile = directory.file("miner-secret.key");
    std::vector<std::string> arguments = {"--pool",   kPool, "--address",     kAddress,
                                          "--worker", "rig", "--secret-file", secretFile,
                                          "-t",       "1"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    std::unique_ptr<ChildProcess> miner = startWithPendingStop(arguments);
    const std::optional<int> status = miner->wait(kStopTimeoutMs);
    ASSERT_TRUE(status.has_value())
        << "the stop was lost: " << miner->standardOutput() << miner->standardError();
    // Not ended by the signal: the handler took it, and the run ended right after the self-test
    // with no banner, no connection and no new secret file.
    EXPECT_EQ(*status, 0) << miner->standardError();
    EXPECT_EQ(miner->standardOutput(), "");
    EXPECT_EQ(miner->standardError(), "");
    EXPECT_FALSE(std::filesystem::exists(secretFile));
}

INSTANTIATE_TEST_SUITE_P(PoolModes, MinerStartUpStop,
                         ::testing::Values(Mode{"localSign", {}},
                                           Mode{"presigned", {"--presigned"}}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return info.param.name;
                         });

// A named pipe as the secret file would hold the start for ever, waiting for a writer: it is
// refused at once, saying what it is.
TEST(MinerStartUp, ANamedPipeAsTheSecretFileIsRefusedAtOnce) {
    TestSupport::TemporaryDirectory directory("start-up-fifo");
    const std::string secretFile = directory.file("miner-secret.key");
    ASSERT_EQ(::mkfifo(secretFile.c_str(), 0600), 0);
    ChildProcess miner({QOR_MINER_BINARY, "--pool", kPool, "--address", kAddress, "--worker", "rig",
                        "--secret-file", secretFile, "-t", "1"});
    const std::optional<int> status = miner.wait(kStopTimeoutMs);
    if (!status.has_value()) {
        miner.signal(SIGTERM);
        ASSERT_TRUE(miner.wait(3000).has_value()) << "a stop did not end the waiting start";
        FAIL() << "the start waited on the named pipe";
    }
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(miner.standardError(),
              "miner secret file " + secretFile +
                  " is a named pipe (FIFO), not a regular file (give --secret-file the rig's own "
                  "secret file, or a path where the miner can make a new one)\n");
    EXPECT_EQ(miner.standardOutput(), "");
}

TEST(MinerStartUp, ABenchmarkKeepsTheDefaultActionOfSigint) {
    ChildProcess miner({QOR_MINER_BINARY, "--benchmark", "-t", "1", "--benchmark-seconds", "600"});
    ASSERT_TRUE(miner.waitForOutput("VeltranePower consensus self-test PASS\n", kStopTimeoutMs))
        << miner.standardError();
    miner.signal(SIGINT);
    const std::optional<int> status = miner.wait(kStopTimeoutMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + SIGINT);
}

}  // namespace
