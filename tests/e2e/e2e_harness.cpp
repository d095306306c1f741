/*
 * Helpers shared by the local-sign end-to-end tests: they build the miner's command line, check
 * the simulator's counters for bad shares, poll until every nonce of every job is accepted, and
 * pull fields out of the miner's status lines. They keep no state; each stats check reads a fresh
 * snapshot from the simulator.
 */
#include "tests/e2e/e2e_harness.h"
#include "tests/support/count_occurrences.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

// Each failed check prints the whole stats object, so one run shows every counter at once.
void expectNoBadShares(const Common::JsonValue& stats) {
    EXPECT_EQ(stats["rejected"].getInteger(), 0) << stats.toString();
    EXPECT_EQ(stats["duplicates"].getInteger(), 0) << stats.toString();
    EXPECT_EQ(stats["unknown_job_submissions"].getInteger(), 0) << stats.toString();
    EXPECT_EQ(stats["duplicate_submissions"].getInteger(), 0) << stats.toString();
    EXPECT_EQ(stats["malformed_requests"].getInteger(), 0) << stats.toString();
    EXPECT_LE(stats["max_shares_per_request"].getInteger(), 16) << stats.toString();
}

void expectNoBadShares(TestSupport::SimulatorProcess& simulator) {
    expectNoBadShares(simulator.stats());
}

void expectEveryNonceOfEveryJobAccepted(TestSupport::SimulatorProcess& simulator,
                                        std::int64_t range, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Common::JsonValue stats;
    // The loop always reads stats at least once after a 100 ms sleep, so the final check uses a
    // fresh snapshot even when timeoutMs is 0. With 3 jobs and range 16 it waits for 48 accepted
    // shares.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stats = simulator.stats();
    } while (stats["accepted"].getInteger() < stats["local_sign_jobs"].getInteger() * range &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(stats["accepted"].getInteger(), stats["local_sign_jobs"].getInteger() * range)
        << stats.toString();
}

std::vector<std::string> minerArguments(const TestSupport::SimulatorProcess& simulator,
                                        const TestSupport::TestCertificates& certificates,
                                        const std::vector<std::string>& extraArguments) {
    std::vector<std::string> arguments{
        QOR_MINER_BINARY, "--pool", simulator.url(), "--ca-file", certificates.caFile(),
        // A full address is 100..6000 letters and digits; the simulator does not decode it.
        "--address", std::string(50, 'Q') + std::string(50, '7'), "--worker", "e2e-rig",
        "--secret-file", certificates.directory() + "/miner-secret.key", "-t", "2"};
    // The test's own arguments come after the shared ones.
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    return arguments;
}

std::vector<std::string> statusLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" H/s   height ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Offset 10 skips "HH:MM:SS" and two spaces; std::stod skips the leading spaces and stops at "
// H/s".
double statusRate(const std::string& line) {
    // "HH:MM:SS  <rate> H/s   height ..."
    return std::stod(line.substr(10));
}

std::uint64_t statusAccepted(const std::string& line) {
    const std::string marker = "   shares ";
    // std::stoull reads the digits that follow the marker and stops at the first non-digit.
    return std::stoull(line.substr(line.find(marker) + marker.size()));
}
