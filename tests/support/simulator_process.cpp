#include "tests/support/simulator_process.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/wait_until.h"

using namespace Tavrin;

namespace TestSupport {

std::string SimulatorProcess::program() {
    // A preprocessor macro, so the program path is fixed when this is compiled.
    return QOR_SIMULATOR_BINARY;
}

SimulatorProcess::SimulatorProcess(const std::vector<std::string>& arguments) : useTls(false) {
    start(arguments);
}

SimulatorProcess::SimulatorProcess(const TestCertificates& certificates,
                                   const std::vector<std::string>& arguments)
    : useTls(true), caFile(certificates.caFile()) {
    // The certificate options go before the caller's arguments.
    std::vector<std::string> withCertificate{
        "--cert", certificates.localhostServer().certificateFile, "--key",
        certificates.localhostServer().privateKeyFile};
    withCertificate.insert(withCertificate.end(), arguments.begin(), arguments.end());
    start(withCertificate);
}

SimulatorProcess::~SimulatorProcess() = default;

void SimulatorProcess::start(std::vector<std::string> arguments) {
    // The program path goes first, as argv[0].
    arguments.insert(arguments.begin(), program());
    child = std::make_unique<ChildProcess>(arguments);
    // The first line, flushed at once, names the port; a simulator that cannot listen ends
    // without it.
    const bool answered = waitUntil(
        [&] {
            // The wait also ends when the child has exited, since wait(0) does not block, so a
            // simulator that fails at once does not cost the full 20000 ms.
            return child->standardOutput().find('\n') != std::string::npos ||
                   child->wait(0).has_value();
        },
        20000);
    const std::string output = child->standardOutput();
    const std::string marker = "listening 127.0.0.1:";
    if (!answered || output.rfind(marker, 0) != 0) {
        throw std::runtime_error("pool simulator did not listen: " + output +
                                 child->standardError());
    }
    listenPort = static_cast<std::uint16_t>(std::stoul(output.substr(marker.size())));
    connection = std::make_unique<PoolConnection>(useTls, "127.0.0.1", listenPort, caFile);
}

std::string SimulatorProcess::url() const {
    return std::string(useTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(listenPort);
}

Common::JsonValue SimulatorProcess::stats() {
    return connection->request("/stats", Common::JsonValue(Common::JsonValue::OBJECT));
}

void SimulatorProcess::control(const std::string& requestText) {
    connection->request("/control", Common::JsonValue::fromString(requestText));
}

bool SimulatorProcess::waitForStat(const std::string& member, std::int64_t value, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The stat is read before the deadline is checked, so even a timeout of 0 makes one
        // request; values are compared with >=.
        if (stats()[member].getInteger() >= value) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int SimulatorProcess::stop() {
    child->signal(SIGTERM);
    // -1 when the simulator has not exited within 20000 ms.
    return child->wait(20000).value_or(-1);
}

Common::JsonValue SimulatorProcess::finalStats() const {
    const std::string output = child->standardOutput();
    const std::size_t begin = output.find('\n') + 1;
    const std::size_t end = output.find('\n', begin);
    // When the output has no newline, find returns npos and npos + 1 wraps to 0, which begin == 0
    // catches; a second line that lacks its newline also throws.
    if (begin == 0 || end == std::string::npos) {
        throw std::runtime_error("pool simulator printed no final counters: " + output);
    }
    return Common::JsonValue::fromString(output.substr(begin, end - begin));
}

}  // namespace TestSupport
