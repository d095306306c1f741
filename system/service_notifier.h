#pragma once

// The service manager's notify protocol (sd_notify(3)): READY=1 when the rig hashes, a STATUS=
// line a person reads in `systemctl status`, STOPPING=1 when a stop begins, and WATCHDOG=1 pings
// sent from the notifier's own thread only while the run is sound: its status loop turns and
// every hashing thread has finished a hash since the last ping or waits for work it has not
// got (an outage is not a wedge: a restart would not help). A wedged rig stops the pings and
// the manager restarts it. Safe for concurrent use.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/thread_annotations.h"

namespace System {

// One hashing thread as the watchdog reads it.
struct ThreadPulse {
    std::uint64_t hashes = 0;     // finished hashes, monotonic
    bool waitingForWork = false;  // parked until work arrives
};
using PulseSource = std::function<std::vector<ThreadPulse>()>;

// What the STATUS= line shows. No secret and no payout address.
struct ServiceStatus {
    double rate = 0;  // H/s
    std::int64_t height = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::string pool;  // "HOST:PORT"
};

// "190 H/s, height 1000, 77 accepted, 0 rejected, pool pool.example:443"
std::string formatServiceStatus(const ServiceStatus& status);

class ServiceNotifier {
  public:
    // A notifier for the socket the environment names (NOTIFY_SOCKET), with the watchdog when
    // WATCHDOG_USEC is set for this process (WATCHDOG_PID, as sd_watchdog_enabled reads them);
    // null without NOTIFY_SOCKET, so that nothing changes outside a service manager.
    static std::unique_ptr<ServiceNotifier> fromEnvironment(
        const Common::Clock& clock = Common::Clock::real());

    // `watchdog` zero: no pings. The soundness check runs every quarter of it, `clock` must
    // outlive the notifier.
    ServiceNotifier(std::chrono::microseconds watchdog, const Common::Clock& clock);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Sent once; the watchdog pings start with it.
    void ready() EXCLUDES(notifierMutex);
    void status(const ServiceStatus& status) EXCLUDES(notifierMutex);
    // The last status again, naming the new current pool.
    void poolSwitched(const std::string& pool) EXCLUDES(notifierMutex);
    void stopping() EXCLUDES(notifierMutex);

    // From the run's status loop at each turn.
    void statusLoopTurned() EXCLUDES(notifierMutex);
    // The run's hashing threads, until detached (before the threads' counters go).
    void attachHashing(PulseSource source) EXCLUDES(notifierMutex);
    void detachHashing() EXCLUDES(notifierMutex);

    std::chrono::microseconds watchdogInterval() const { return watchdog; }

  private:
    void send(const std::string& message);
    void watch(Common::SteadyTime start) EXCLUDES(notifierMutex);
    bool soundLocked() REQUIRES(notifierMutex);

    const std::chrono::microseconds watchdog;
    const Common::Clock& clock;
    Common::Mutex notifierMutex;
    std::condition_variable changed;
    bool quitting GUARDED_BY(notifierMutex) = false;
    bool readySent GUARDED_BY(notifierMutex) = false;
    bool stoppingSent GUARDED_BY(notifierMutex) = false;
    ServiceStatus lastStatus GUARDED_BY(notifierMutex);
    PulseSource pulses GUARDED_BY(notifierMutex);
    std::uint64_t statusTurns GUARDED_BY(notifierMutex) = 0;
    // As they were at the last ping.
    std::uint64_t turnsAtPing GUARDED_BY(notifierMutex) = 0;
    std::vector<ThreadPulse> pulsesAtPing GUARDED_BY(notifierMutex);
    std::thread watcher;  // last: joined first
};

// Attaches a run's hashing threads for the scope (no notifier: does nothing). Declare it after
// the object that owns the counters, so that it detaches first.
class PulseScope {
  public:
    PulseScope(ServiceNotifier* notifier, PulseSource source);
    ~PulseScope();
    PulseScope(const PulseScope&) = delete;
    PulseScope& operator=(const PulseScope&) = delete;

  private:
    ServiceNotifier* notifier;
};

}  // namespace System
