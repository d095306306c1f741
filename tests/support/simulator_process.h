#pragma once

// The pool simulator (tools/pool_simulator) as a separate process on 127.0.0.1, the way the
// miner meets a pool: started with a test's options on a port the system chooses, read and
// steered through its "/stats" and "/control" paths, and stopped with SIGTERM, after which it
// prints its final counters. An object's members are called by one thread at a time (its pool
// connection is not shared).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "pool/pool_connection.h"
#include "tests/support/child_process.h"
#include "tests/support/test_certificates.h"

namespace TestSupport {

class SimulatorProcess {
  public:
    // The simulator's executable.
    static std::string program();

    // Plain HTTP: starts the simulator with `arguments` and waits until it listens. Throws
    // std::runtime_error, with what it printed, when it does not.
    explicit SimulatorProcess(const std::vector<std::string>& arguments);
    // HTTPS with the localhost certificate of `certificates` (which must outlive the object),
    // trusted through their CA file; `arguments` come after the certificate options.
    SimulatorProcess(const TestCertificates& certificates,
                     const std::vector<std::string>& arguments);
    // Kills the simulator if it still runs.
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    std::uint16_t port() const { return listenPort; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT": the miner's --pool value.
    std::string url() const;
    // The process, with everything it printed.
    const ChildProcess& process() const { return *child; }

    Common::JsonValue stats();
    // Posts a control request (JSON text), such as {"faults":[...]} or {"new_seed":true}.
    void control(const std::string& requestText);
    // Polls the stats until `member` reaches at least `value`; false after `timeoutMs`.
    bool waitForStat(const std::string& member, std::int64_t value, int timeoutMs);

    // Sends SIGTERM and returns the exit status; -1 when the simulator did not end within 20 s.
    int stop();
    // The counters the simulator printed when it stopped: the line after the listening line.
    // Throws std::runtime_error when there is none.
    Common::JsonValue finalStats() const;

  private:
    void start(std::vector<std::string> arguments);

    bool useTls;
    std::string caFile;
    std::unique_ptr<ChildProcess> child;
    std::unique_ptr<Tavrin::PoolConnection> connection;
    std::uint16_t listenPort = 0;
};

}  // namespace TestSupport
