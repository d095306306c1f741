#pragma once

// Tells the run's monitor which pool is being mined after every switch of the roster, and counts
// each move to a lower pool as a failover (a return to a preferred pool is none).

#include "mining/pool_roster.h"
#include "monitoring/miner_monitor.h"

namespace Mining {

// `monitor` may be null (no --metrics): then nothing is reported. Call before the run's threads
// start; the monitor must outlive the registration returned, which ends the reports.
ListenerRegistration reportPoolSwitches(PoolRoster& roster, Monitoring::MinerMonitor* monitor);

}  // namespace Mining
