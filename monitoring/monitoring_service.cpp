/*
 * Builds the run's monitor, takes its first sample at once, then starts the listener, which
 * answers each request from that monitor and calls takeSample on its own timer.
 */
#include "monitoring/monitoring_service.h"

#include <utility>

namespace Monitoring {

MonitoringService::MonitoringService(const MetricsAddress& address, MonitorSettings settings,
                                     ListenerLimits limits, std::unique_ptr<WebAccess> access)
    : minerMonitor(std::make_unique<MinerMonitor>(std::move(settings))) {
    MinerMonitor& monitor = *minerMonitor;
    // The first sample at once, so that the rates have a starting point.
    monitor.takeSample();
    listener = std::make_unique<MetricsListener>(
        address,
        [&monitor](std::string_view method, std::string_view target) {
            return answerRequest(monitor, method, target);
        },
        [&monitor] { monitor.takeSample(); }, limits, std::move(access));
}

MonitoringService::~MonitoringService() {
    // The listener goes first because both of its callbacks hold a reference to the monitor.
    listener.reset();
}

}  // namespace Monitoring
