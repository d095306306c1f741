#pragma once

// What the local-sign end-to-end tests share: the real qor-pool-miner's command line against the
// real qor-pool-simulator serving TLS on 127.0.0.1 with certificates made for the test, and
// readers of its status lines. Plain functions without state.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/count_occurrences.h"
#include "tests/support/simulator_process.h"
#include "tests/support/test_certificates.h"

// Time for the miner's self-tests, key derivation and first job.
inline constexpr int kMinerStartMs = 60000;

#ifdef QOR_SANITIZE
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Arguments for a miner run against `simulator`; the test adds its own.
std::vector<std::string> minerArguments(const TestSupport::SimulatorProcess& simulator,
                                        const TestSupport::TestCertificates& certificates,
                                        const std::vector<std::string>& extraArguments);

// The simulator refused no share, saw no duplicate, no unknown batch and no malformed request.
void expectNoBadShares(TestSupport::SimulatorProcess& simulator);
void expectNoBadShares(const Common::JsonValue& stats);

// With difficulty 1 every attempt is a share, and with /work refused once enough jobs were
// handed out, the rig hashes every nonce of every job it got and then idles: the shares it
// found are exactly jobs x range. Waits for the simulator to have accepted all of them.
void expectEveryNonceOfEveryJobAccepted(TestSupport::SimulatorProcess& simulator,
                                        std::int64_t range, int timeoutMs);

// Status lines ("... H/s   height ...") in the miner's standard output.
std::vector<std::string> statusLines(const std::string& output);
// The rate and the accepted count of one status line.
double statusRate(const std::string& line);
std::uint64_t statusAccepted(const std::string& line);
