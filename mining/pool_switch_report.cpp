/*
 * Registers a roster switch listener that gives the monitor each new pool's label and counts every
 * move to a later pool as a failover.
 */
#include "mining/pool_switch_report.h"

#include <atomic>
#include <memory>

namespace Mining {

ListenerRegistration reportPoolSwitches(PoolRoster& roster, Monitoring::MinerMonitor* monitor) {
    if (monitor == nullptr) {
        return {};
    }
    auto previous = std::make_shared<std::atomic<std::size_t>>(roster.current());
    return roster.addSwitchListener([&roster, monitor, previous](std::size_t current) {
        monitor->setActivePool(roster.pool(current).label);
        // exchange stores the new index and returns the old one: going from 0 to 2 counts, going
        // from 2 back to 0 does not.
        if (current > previous->exchange(current)) {
            monitor->countFailover();
        }
    });
}

}  // namespace Mining
