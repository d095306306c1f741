#pragma once

// What --metrics starts: the run's MinerMonitor and the listener that serves it. Constructing it
// binds the listener (a busy port throws before any mining starts); destroying it stops the
// listener first and then forgets the monitor. Constructed and destroyed on the main thread;
// monitor() is safe for concurrent use.

#include <cstdint>
#include <memory>

#include "monitoring/metrics_address.h"
#include "monitoring/metrics_listener.h"
#include "monitoring/miner_monitor.h"

namespace Monitoring {

class MonitoringService {
  public:
    // `access`: the web configuration in force (none: plain HTTP, no password).
    MonitoringService(const MetricsAddress& address, MonitorSettings settings,
                      ListenerLimits limits = {}, std::unique_ptr<WebAccess> access = nullptr);
    ~MonitoringService();
    MonitoringService(const MonitoringService&) = delete;
    MonitoringService& operator=(const MonitoringService&) = delete;

    MinerMonitor& monitor() { return *minerMonitor; }
    std::uint16_t port() const { return listener->port(); }

  private:
    std::unique_ptr<MinerMonitor> minerMonitor;
    std::unique_ptr<MetricsListener> listener;  // after the monitor: stopped before it goes
};

}  // namespace Monitoring
