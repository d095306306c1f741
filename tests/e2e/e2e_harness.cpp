#include "tests/e2e/e2e_harness.h"
#include "tests/support/count_occurrences.h"

#include <sstream>

std::vector<std::string> minerArguments(const TestSupport::SimulatorProcess& simulator,
                                        const TestSupport::TestCertificates& certificates,
                                        const std::vector<std::string>& extraArguments) {
    std::vector<std::string> arguments{
        QOR_MINER_BINARY, "--pool", simulator.url(), "--ca-file", certificates.caFile(),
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
