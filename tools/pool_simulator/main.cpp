// qor-pool-simulator: a loopback mining pool for tests. Prints "listening 127.0.0.1:PORT" on
// its first line, serves until SIGINT or SIGTERM, then prints its counters as one JSON line.

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tools/pool_simulator/pool_simulator.h"

namespace {

// Printed for --help and appended to the error for an unknown option.
const char* kUsage =
    "usage: qor-pool-simulator [options]\n"
    "  --port N                  listening port on 127.0.0.1 (0 = ephemeral, default)\n"
    "  --bind ADDRESS            must be 127.0.0.1\n"
    "  --cert FILE --key FILE    serve HTTPS with this PEM certificate chain and key\n"
    "  --difficulty N            local-sign share difficulty (default 1)\n"
    "  --range N                 nonces per local-sign job (default: as requested)\n"
    "  --start N                 first nonce of every local-sign job (default 0)\n"
    "  --nonce-offset N          nonce slot in the hashing blob (default 39)\n"
    "  --blob-size N             hashing blob size in bytes (default 76)\n"
    "  --height N                block height in work replies (default 1000)\n"
    "  --presigned-difficulty N  difficulty of presigned batches (default 1)\n"
    "  --json                    answer presigned work as JSON with Base64 records\n"
    "  --secret TEXT             simulator secret mixed into seeds, blobs and records\n"
    "  --verifier-threads N      threads that sign and verify (default 2)\n"
    "  --fault JSON              queue a fault, e.g. {\"fault\":\"status\",\"status\":503}\n";

// Accepts only a whole decimal integer: a conversion exception and trailing text (for "12x", used
// is 2 of 3) both lead to the same error naming the option.
int64_t number(const std::string& option, const std::string& text) {
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used == text.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    throw std::runtime_error("bad number for " + option + ": " + text);
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // pthread_sigmask sets the calling thread's mask, and threads created later inherit it, so the
    // server's threads never have SIGINT or SIGTERM delivered to them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        PoolSimulation::PoolSimulatorOptions options;
        std::vector<std::string> faults;
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--help") {
                std::cout << kUsage;
                return 0;
            }
            if (option == "--json") {
                // --json takes no value, so it is handled before the check that every other option
                // has one.
                options.settings.packed = false;
                continue;
            }
            // Every other option takes the next argument as its value, so a trailing option with
            // nothing after it is an error.
            if (i + 1 >= argc) {
                throw std::runtime_error("missing value for " + option);
            }
            const std::string value = argv[++i];
            auto& s = options.settings;
            if (option == "--port") {
                const int64_t port = number(option, value);
                // Port 0 is allowed and asks for an ephemeral port.
                if (port < 0 || port > 65535) {
                    throw std::runtime_error("bad port " + value);
                }
                options.port = static_cast<uint16_t>(port);
            } else if (option == "--bind") {
                options.bindAddress = value;
            } else if (option == "--cert") {
                options.certificateFile = value;
            } else if (option == "--key") {
                options.privateKeyFile = value;
            } else if (option == "--difficulty") {
                s.difficulty = number(option, value);
            } else if (option == "--range") {
                s.range = number(option, value);
            } else if (option == "--start") {
                s.start = number(option, value);
            } else if (option == "--nonce-offset") {
                s.nonceOffset = number(option, value);
            } else if (option == "--blob-size") {
                s.blobSize = number(option, value);
            } else if (option == "--height") {
                s.height = number(option, value);
            } else if (option == "--presigned-difficulty") {
                s.presignedDifficulty = number(option, value);
            } else if (option == "--secret") {
                s.secret = value;
            } else if (option == "--verifier-threads") {
                options.verifierThreads = static_cast<unsigned>(number(option, value));
            } else if (option == "--fault") {
                // Fault texts are only collected here; they are parsed by addFault once the
                // simulator exists, and invalid JSON or a bad fault then fails the run with exit
                // code 1.
                faults.push_back(value);
            } else {
                throw std::runtime_error("unknown option " + option + "\n" + kUsage);
            }
        }
        // A certificate needs its key and a key needs its certificate, so giving only one of them
        // is refused.
        if (options.certificateFile.empty() != options.privateKeyFile.empty()) {
            throw std::runtime_error("--cert and --key go together");
        }

        PoolSimulation::PoolSimulator simulator(std::move(options));
        for (const std::string& fault : faults) {
            simulator.addFault(Common::JsonValue::fromString(fault));
        }
        // The first line names the port actually bound, which is the ephemeral one when --port is
        // 0; endl flushes, so a test reading stdout sees it at once.
        std::cout << "listening 127.0.0.1:" << simulator.port() << std::endl;

        int received = 0;
        // Blocks until SIGINT or SIGTERM; stop then shuts down and joins all threads before the
        // final counters are printed.
        sigwait(&stopSignals, &received);
        simulator.stop();
        std::cout << simulator.stats().toString() << std::endl;
        return 0;
    } catch (const std::exception& error) {
        // Any setup or parse error goes to stderr and the process exits with 1.
        std::cerr << error.what() << "\n";
        return 1;
    }
}
