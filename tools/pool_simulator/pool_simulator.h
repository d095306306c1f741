#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"
#include "tools/pool_simulator/fault_plan.h"
#include "tools/pool_simulator/simulated_pool.h"
#include "tools/pool_simulator/simulator_settings.h"

namespace PoolSimulation {

struct PoolSimulatorOptions {
    std::string bindAddress = "127.0.0.1";  // nothing else is accepted
    uint16_t port = 0;                      // 0: an ephemeral port, see PoolSimulator::port()
    // TLS when a certificate is given: PEM files, or PEM text (the text wins when both are set).
    std::string certificateFile;
    std::string privateKeyFile;
    std::string certificatePem;
    std::string privateKeyPem;
    SimulatorSettings settings;
    unsigned verifierThreads = 2;
};

// A loopback HTTP(S) mining pool for tests: serves "/work" and "/share" for both mining modes
// through SimulatedPool, "/stats" (GET or POST) with its counters, and "/control" (POST) for
// fault injection and settings. One thread accepts, one thread per connection reads and
// answers; slow crypto runs on the verifier threads. All public members are thread-safe.
class PoolSimulator {
  public:
    // Binds and starts listening at once; throws std::invalid_argument for an address other
    // than 127.0.0.1 and std::runtime_error when the port cannot be bound or TLS set up.
    explicit PoolSimulator(PoolSimulatorOptions options);
    ~PoolSimulator();
    PoolSimulator(const PoolSimulator&) = delete;
    PoolSimulator& operator=(const PoolSimulator&) = delete;

    uint16_t port() const { return boundPort; }
    bool usesTls() const;

    // The same control and statistics the HTTP paths offer.
    void control(const Common::JsonValue& request);
    void addFault(const Common::JsonValue& description);
    Common::JsonValue stats() const;

    // Closes the listener and every connection (held requests included) and joins the
    // threads. Called by the destructor; safe to call twice.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    uint16_t boundPort = 0;
};

}  // namespace PoolSimulation
