// The real qor-pool-miner mining in local-sign mode against the real qor-pool-simulator over
// TLS on 127.0.0.1. The simulator verifies every share it receives (signature under the key of
// the seed it handed out, proof-of-work hash, difficulty, nonce range, duplicates), so its
// counters say whether what the miner sent was right and complete.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <thread>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/simulator_process.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::countOccurrences;
using TestSupport::SimulatorProcess;

TEST(LocalSignEndToEnd, SharesFlowAndTheBatchesLimitEndsTheRun) {
    TestSupport::TestCertificates certificates;
    SimulatorProcess simulator(certificates, {"--difficulty", "4"});
    // One block of 512 attempts: at difficulty 4 about 32 of them are shares.
    ChildProcess miner(
        minerArguments(simulator, certificates, {"--batches", "1", "--status-interval", "1"}));
    const std::optional<int> status = miner.wait(kMinerStartMs + 120000);
    ASSERT_TRUE(status.has_value()) << miner.standardOutput() << miner.standardError();
    EXPECT_EQ(*status, 0) << miner.standardError();

    const std::string output = miner.standardOutput();
    EXPECT_NE(output.find("VELTRANE CPU MINER  v 5.0.0"), std::string::npos) << output;
    EXPECT_NE(output.find("secret    : " + certificates.directory() +
                          "/miner-secret.key (new: keep this file, it makes your mining key "
                          "yours)"),
              std::string::npos)
        << output;
    const Common::JsonValue stats = simulator.stats();
    expectNoBadShares(simulator);
    // The attempts at difficulty 4 find shares; the ones queued at the end are still sent.
    EXPECT_GT(stats["accepted"].getInteger(), 0) << stats.toString();
    EXPECT_GE(stats["work_requests"].getInteger(), 1);
    // Every share the miner reported as accepted was one the simulator verified.
    const auto lines = statusLines(output);
    for (const std::string& line : lines) {
        EXPECT_LE(statusAccepted(line), static_cast<std::uint64_t>(stats["accepted"].getInteger()))
            << line;
    }
    EXPECT_EQ(miner.standardError(), "");

    // A second run finds the secret file and says so.
    ChildProcess again(minerArguments(simulator, certificates, {"--batches", "1"}));
    ASSERT_TRUE(again.waitForOutput(" (loaded)\n", kMinerStartMs)) << again.standardOutput();
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(5000), std::optional<int>(0));
}

TEST(LocalSignEndToEnd, StatusLinesReadyLineAndPromptStopOnSigint) {
    TestSupport::TestCertificates certificates;
    // Every attempt is a share, and the simulator checks each with a full hash on the same cores
    // as the miner's two workers: with as many verifiers as workers the miner, which hashes two
    // nonces at a time, outpaces it and the queue still to send at the signal grows with the run.
    SimulatorProcess simulator(certificates, {"--difficulty", "1", "--verifier-threads", "4"});
    ChildProcess miner(
        minerArguments(simulator, certificates, {"--status-interval", "1", "--diagnostic"}));
    ASSERT_TRUE(miner.waitForOutput(" thread pronti", kMinerStartMs)) << miner.standardOutput();
    // Wait for a few status lines with shares, then signal right after a line was printed, so
    // that the next one would be about a second away.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (statusLines(miner.standardOutput()).size() < 4 ||
           statusAccepted(statusLines(miner.standardOutput()).back()) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << miner.standardOutput();
        std::this_thread::sleep_for(20ms);
    }
    const std::size_t linesBefore = statusLines(miner.standardOutput()).size();
    while (statusLines(miner.standardOutput()).size() == linesBefore) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << miner.standardOutput();
        std::this_thread::sleep_for(5ms);
    }
    const std::uint64_t residentKiB = miner.residentKiB();
    const std::string outputAtSignal = miner.standardOutput();
    const auto signalledAt = std::chrono::steady_clock::now();
    miner.signal(SIGINT);
    const std::optional<int> status = miner.wait(5000);
    const auto stopTime = std::chrono::steady_clock::now() - signalledAt;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // Shares still queued at the signal get one last attempt of at most 2 s.
    EXPECT_LT(stopTime, 3s);
    // Nothing, in particular no status line, after the signal.
    EXPECT_EQ(miner.standardOutput(), outputAtSignal);
    EXPECT_EQ(miner.standardError(), "");

    const std::string output = miner.standardOutput();
    EXPECT_EQ(countOccurrences(output, " thread pronti, vettore noto verificato su ciascuno"), 1u);
    EXPECT_NE(
        output.find("  2 thread pronti, vettore noto verificato su ciascuno (pagine grandi: "),
        std::string::npos)
        << output;

    // Lines about a second apart, with a rate that matches the shares (every attempt is one at
    // difficulty 1) and the diagnostic tail.
    const auto lines = statusLines(output);
    ASSERT_GE(lines.size(), 4u);
    double ratedAttempts = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_GT(statusRate(lines[i]), 0.0) << lines[i];
        ratedAttempts += statusRate(lines[i]);
        EXPECT_NE(lines[i].find("   height 1000   shares "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(" accepted   [per thread "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(" H/s | /work "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(" ms | share in coda "), std::string::npos) << lines[i];
    }
    const double acceptedBetween =
        static_cast<double>(statusAccepted(lines.back()) - statusAccepted(lines.front()));
    // The shares lag the attempts by the 200 ms batching window and the round trip.
    EXPECT_NEAR(acceptedBetween, ratedAttempts, 0.35 * ratedAttempts + 20)
        << "rates say " << ratedAttempts << " attempts, pool accepted " << acceptedBetween;
    expectNoBadShares(simulator);
    std::printf(
        "[ measure  ] 2 threads against the simulator: last status line \"%s\", VmRSS %llu KiB\n",
        lines.back().c_str(), static_cast<unsigned long long>(residentKiB));
}

TEST(LocalSignEndToEnd, BatchesQueuedAtSigintAreStillSent) {
    TestSupport::TestCertificates certificates;
    constexpr std::int64_t kRange = 16;
    SimulatorProcess simulator(certificates, {"--difficulty", "1", "--range", "16"});
    ChildProcess miner(minerArguments(simulator, certificates, {"--status-interval", "600"}));
    ASSERT_TRUE(simulator.waitForStat("local_sign_jobs", 3, kMinerStartMs))
        << miner.standardError();
    // No more work, and every share request held unanswered: the shares pile up in the queue.
    simulator.control(R"({"faults":[{"fault":"status","path":"/work","status":503,"times":-1},
                                    {"fault":"hold","path":"/share","times":-1}]})");
    // Once the rig asks for work again, every nonce of its last job is taken; give the
    // attempts still running time to end.
    const std::int64_t workRequests = simulator.stats()["work_requests"].getInteger();
    ASSERT_TRUE(simulator.waitForStat("work_requests", workRequests + 1, 60000));
    std::this_thread::sleep_for(kSanitizedBuild ? 3s : 1s);
    miner.signal(SIGINT);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(miner.wait(0).has_value()) << "the miner left with shares still queued";
    simulator.control(R"({"clear_faults":true,"release_held":true})");
    const std::optional<int> status = miner.wait(20000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << miner.standardError();
    expectEveryNonceOfEveryJobAccepted(simulator, kRange, 2000);
    expectNoBadShares(simulator);
}

TEST(LocalSignEndToEnd, NewSeedSwitchesTheKeyOnce) {
    TestSupport::TestCertificates certificates;
    SimulatorProcess simulator(certificates, {"--difficulty", "1", "--range", "64"});
    ChildProcess miner(minerArguments(simulator, certificates, {"--status-interval", "600"}));
    ASSERT_TRUE(simulator.waitForStat("accepted", 10, kMinerStartMs)) << miner.standardError();
    simulator.control(R"({"new_seed":true})");
    ASSERT_TRUE(miner.waitForError("  pool assigned a new mining key; switched\n", 30000))
        << miner.standardError();
    const std::int64_t acceptedAtSwitch = simulator.stats()["accepted"].getInteger();
    const std::int64_t jobsAtSwitch = simulator.stats()["local_sign_jobs"].getInteger();
    // Shares of later jobs are signed with the new key; the simulator checks them against it.
    ASSERT_TRUE(simulator.waitForStat("local_sign_jobs", jobsAtSwitch + 2, 30000));
    ASSERT_TRUE(simulator.waitForStat("accepted", acceptedAtSwitch + 80, 30000));
    miner.signal(SIGINT);
    EXPECT_EQ(miner.wait(5000), std::optional<int>(0));
    EXPECT_EQ(countOccurrences(miner.standardError(), "pool assigned a new mining key"), 1u)
        << miner.standardError();
    EXPECT_EQ(simulator.stats()["seeds"].getInteger(), 2);
    expectNoBadShares(simulator);
}

// Faults given to the simulator at once, and how many requests they hit.
struct FaultRound {
    const char* faults;
    std::int64_t count;
};

// Mines at difficulty 1 over jobs of 16 nonces while the simulator applies the given rounds of
// faults, then checks that every nonce of every job still ends up accepted and that the stderr
// holds errorText (when not empty).
void expectFaultsLoseNoShare(std::initializer_list<FaultRound> rounds,
                             const std::string& errorText) {
    TestSupport::TestCertificates certificates;
    constexpr std::int64_t kRange = 16;
    SimulatorProcess simulator(certificates, {"--difficulty", "1", "--range", "16"});
    ChildProcess miner(minerArguments(simulator, certificates, {"--status-interval", "600"}));
    ASSERT_TRUE(simulator.waitForStat("accepted", 1, kMinerStartMs)) << miner.standardError();
    std::int64_t applied = 0;
    for (const FaultRound& round : rounds) {
        if (applied != 0) {
            // A job handed out between rounds ends the run of "/work" failures, so that the
            // fetcher's pause grows only within a round.
            const std::int64_t jobs = simulator.stats()["local_sign_jobs"].getInteger();
            ASSERT_TRUE(simulator.waitForStat("local_sign_jobs", jobs + 1, 30000));
        }
        simulator.control(round.faults);
        applied += round.count;
        ASSERT_TRUE(simulator.waitForStat("faults_applied", applied, 60000))
            << simulator.stats().toString();
    }
    const std::int64_t jobsAfterFaults = simulator.stats()["local_sign_jobs"].getInteger();
    ASSERT_TRUE(simulator.waitForStat("local_sign_jobs", jobsAfterFaults + 2, 30000));
    simulator.control(R"({"faults":[{"fault":"status","path":"/work","status":503,"times":-1}]})");
    expectEveryNonceOfEveryJobAccepted(simulator, kRange, kSanitizedBuild ? 30000 : 10000);
    expectNoBadShares(simulator);
    if (!errorText.empty()) {
        EXPECT_NE(miner.standardError().find(errorText), std::string::npos)
            << miner.standardError();
    }
    miner.signal(SIGINT);
    EXPECT_EQ(miner.wait(5000), std::optional<int>(0));
}

// The "/work" faults come in two rounds: five failures in a row would only add the fetcher's
// longest pauses (its growing pauses have tests of their own).
TEST(LocalSignEndToEnd, DroppedConnectionsAndBusyPoolLoseNoShare) {
    expectFaultsLoseNoShare({{R"({"faults":[
        {"fault":"drop_before","path":"/work","times":2},
        {"fault":"drop_before","path":"/share","times":2},
        {"fault":"status","path":"/share","status":503,"error":"busy","times":3},
        {"fault":"drop_during","path":"/share","times":2},
        {"fault":"close","path":"*","times":3}]})",
                              12},
                             {R"({"faults":[
        {"fault":"status","path":"/work","status":503,"times":2},
        {"fault":"drop_during","path":"/work","times":1}]})",
                              3}},
                            "  invio share in retry: ");
}

// A reply whose head is cut is a transport failure: the same shares are sent again, so with
// difficulty 1 every nonce of every job still ends up accepted. Interim replies are skipped.
TEST(LocalSignEndToEnd, CutReplyHeadsAndInterimRepliesLoseNoShare) {
    expectFaultsLoseNoShare({{R"({"faults":[
        {"fault":"cut_head","path":"/share","times":3},
        {"fault":"cut_head","path":"/share","cut_at":30,"times":2},
        {"fault":"interim","path":"/share","times":3},
        {"fault":"cut_head","path":"/work","times":2},
        {"fault":"interim","path":"/work","times":2}]})",
                              12}},
                            "");
}

}  // namespace
