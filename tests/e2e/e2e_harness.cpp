#include "tests/e2e/e2e_harness.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

SimulatorProcess::SimulatorProcess(const TestSupport::TestCertificates& certificates,
                                   const std::vector<std::string>& extraArguments) {
    std::vector<std::string> arguments{QOR_SIMULATOR_BINARY, "--cert",
                                       certificates.localhostServer().certificateFile, "--key",
                                       certificates.localhostServer().privateKeyFile};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    process = std::make_unique<ChildProcess>(arguments);
    const std::string marker = "listening 127.0.0.1:";
    if (!process->waitForOutput("\n", 20000)) {
        throw std::runtime_error("pool simulator did not start: " + process->standardError());
    }
    const std::string output = process->standardOutput();
    const std::size_t at = output.find(marker);
    if (at == std::string::npos) {
        throw std::runtime_error("pool simulator did not listen: " + output);
    }
    listenPort = static_cast<std::uint16_t>(std::stoul(output.substr(at + marker.size())));
    connection =
        std::make_unique<PoolConnection>(true, "127.0.0.1", listenPort, certificates.caFile());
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
        if (stats()[member].getInteger() >= value) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<std::string> minerArguments(const SimulatorProcess& simulator,
                                        const TestSupport::TestCertificates& certificates,
                                        const std::vector<std::string>& extraArguments) {
    std::vector<std::string> arguments{
        QOR_MINER_BINARY, "--pool", "https://127.0.0.1:" + std::to_string(simulator.port()),
        "--ca-file", certificates.caFile(),
        // A full address is 100..6000 letters and digits; the simulator does not decode it.
        "--address", std::string(50, 'Q') + std::string(50, '7'), "--worker", "e2e-rig",
        "--secret-file", certificates.directory() + "/miner-secret.key", "-t", "2"};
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

double statusRate(const std::string& line) {
    // "HH:MM:SS  <rate> H/s   height ..."
    return std::stod(line.substr(10));
}

std::uint64_t statusAccepted(const std::string& line) {
    const std::string marker = "   shares ";
    return std::stoull(line.substr(line.find(marker) + marker.size()));
}

std::size_t countOccurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}
