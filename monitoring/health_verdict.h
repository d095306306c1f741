#pragma once

// The /health verdict: whether the rig earns, and if not one line saying why, the most
// important reason first. A pure function of what the monitor knows at one instant.

#include <chrono>
#include <optional>
#include <string>

#include "common/steady_clock.h"

namespace Monitoring {

struct HealthReport {
    bool healthy = false;
    std::string reason;  // "ok", or one line saying why not
};

// What the verdict is drawn from, read at one instant under the monitor's lock.
struct HealthFacts {
    bool stopping = false;        // the run was told to stop
    bool hashingRunning = false;  // every hashing thread started, checked and not failed
    bool hasPools = false;        // false for a benchmark, which answers to no pool
    std::optional<Common::SteadyTime> lastPoolReply;  // the last successful reply of any pool
    Common::SteadyTime lastHash{};  // when a hash last finished (or the threads were not running)
    std::chrono::nanoseconds poolSilenceLimit{};
    std::chrono::nanoseconds hashSilenceLimit{};
};

// "stopping", "hashing threads not running", "no pool reply yet", "no pool reply for N s" once
// the silence is over its limit, "no hash finished for N s" likewise, else healthy and "ok".
HealthReport judgeHealth(const HealthFacts& facts, Common::SteadyTime now);

}  // namespace Monitoring
