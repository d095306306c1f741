#pragma once

// Reading values out of Prometheus text exposition format in tests. Header-only; stateless.

#include <optional>
#include <sstream>
#include <string>

namespace MonitoringTest {

// The value of the sample whose series is exactly `series` (name and labels as the serializer
// writes them, labels in name order), or none when there is no such line.
inline std::optional<double> sampleValue(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ') {
            return std::stod(line.substr(series.size() + 1));
        }
    }
    return std::nullopt;
}

}  // namespace MonitoringTest
