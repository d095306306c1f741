#pragma once

// Shared set-up of the end-to-end tests: the real qor-pool-simulator serving TLS on 127.0.0.1
// with certificates made for the test, and the real qor-pool-miner mining against it. Not
// thread-safe; one harness per test.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "pool/pool_connection.h"
#include "tests/e2e/child_process.h"
#include "tests/support/test_certificates.h"

class SimulatorProcess {
  public:
    // Starts the simulator with TLS and the extra arguments; throws when it does not listen.
    SimulatorProcess(const TestSupport::TestCertificates& certificates,
                     const std::vector<std::string>& extraArguments);

    std::uint16_t port() const { return listenPort; }
    Common::JsonValue stats();
    // Posts a control request (JSON text) to the simulator.
    void control(const std::string& requestText);
    // Polls the stats until `member` reaches at least `value`; false after `timeoutMs`.
    bool waitForStat(const std::string& member, std::int64_t value, int timeoutMs);

  private:
    std::unique_ptr<PoolConnection> connection;
    std::unique_ptr<ChildProcess> process;
    std::uint16_t listenPort = 0;
};

// Arguments for a miner run against `simulator`; the test adds its own.
std::vector<std::string> minerArguments(const SimulatorProcess& simulator,
                                        const TestSupport::TestCertificates& certificates,
                                        const std::vector<std::string>& extraArguments);

// Status lines ("... H/s   height ...") in the miner's standard output.
std::vector<std::string> statusLines(const std::string& output);
// The rate and the accepted count of one status line.
double statusRate(const std::string& line);
std::uint64_t statusAccepted(const std::string& line);
std::size_t countOccurrences(const std::string& text, const std::string& part);
