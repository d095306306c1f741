/*
 * Turns the facts read at one instant into one verdict, testing stopping, hashing threads, pool
 * replies and then hash progress, so the first failing test names the reason.
 */
#include "monitoring/health_verdict.h"

namespace Monitoring {

namespace {

std::string wholeSeconds(std::chrono::nanoseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

HealthReport judgeHealth(const HealthFacts& facts, Common::SteadyTime now) {
    if (facts.stopping) {
        return {false, "stopping"};
    }
    if (!facts.hashingRunning) {
        return {false, "hashing threads not running"};
    }
    if (facts.hasPools) {
        if (!facts.lastPoolReply) {
            return {false, "no pool reply yet"};
        }
        const std::chrono::nanoseconds silent = now - *facts.lastPoolReply;
        // The test is strict, so a silence equal to the limit still counts as healthy. Seconds are
        // truncated: a 95.9 s silence over a 90 s limit reads "no pool reply for 95 s".
        if (silent > facts.poolSilenceLimit) {
            return {false, "no pool reply for " + wholeSeconds(silent) + " s"};
        }
    }
    const std::chrono::nanoseconds idle = now - facts.lastHash;
    if (idle > facts.hashSilenceLimit) {
        return {false, "no hash finished for " + wholeSeconds(idle) + " s"};
    }
    return {true, "ok"};
}

}  // namespace Monitoring
