#include "system/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cmath>
#include <cstdlib>
#include <utility>

namespace System {

std::string formatServiceStatus(const ServiceStatus& status) {
    return std::to_string(std::llround(status.rate)) + " H/s, height " +
           std::to_string(status.height) + ", " + std::to_string(status.accepted) + " accepted, " +
           std::to_string(status.rejected) + " rejected, pool " +
           (status.pool.empty() ? std::string("-") : status.pool);
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::fromEnvironment(const Common::Clock& clock) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
        return nullptr;
    }
    std::uint64_t usec = 0;
    // Checks WATCHDOG_PID against this process, so a child never pings for its parent.
    if (sd_watchdog_enabled(0, &usec) <= 0) {
        usec = 0;
    }
    return std::make_unique<ServiceNotifier>(std::chrono::microseconds(usec), clock);
}

ServiceNotifier::ServiceNotifier(std::chrono::microseconds watchdog, const Common::Clock& clock)
    : watchdog(watchdog), clock(clock) {
    if (watchdog.count() > 0) {
        // The first check is timed from here, not from whenever the thread gets to run.
        watcher = std::thread([this, start = clock.now()] { watch(start); });
    }
}

ServiceNotifier::~ServiceNotifier() {
    {
        Common::MutexLock lock(notifierMutex);
        quitting = true;
    }
    changed.notify_all();
    if (watcher.joinable()) {
        watcher.join();
    }
}

void ServiceNotifier::send(const std::string& message) {
    // A manager that went away is no reason to stop mining: the result is not looked at.
    sd_notify(0, message.c_str());
}

void ServiceNotifier::ready() {
    {
        Common::MutexLock lock(notifierMutex);
        if (readySent) {
            return;
        }
        readySent = true;
        // The first ping judges the time after READY only.
        turnsAtPing = statusTurns;
        pulsesAtPing.clear();
        send("READY=1");
    }
    changed.notify_all();
}

void ServiceNotifier::status(const ServiceStatus& status) {
    Common::MutexLock lock(notifierMutex);
    lastStatus = status;
    send("STATUS=" + formatServiceStatus(lastStatus));
}

void ServiceNotifier::poolSwitched(const std::string& pool) {
    Common::MutexLock lock(notifierMutex);
    lastStatus.pool = pool;
    send("STATUS=" + formatServiceStatus(lastStatus));
}

void ServiceNotifier::stopping() {
    Common::MutexLock lock(notifierMutex);
    if (!stoppingSent) {
        stoppingSent = true;
        send("STOPPING=1");
    }
}

void ServiceNotifier::statusLoopTurned() {
    Common::MutexLock lock(notifierMutex);
    ++statusTurns;
}

void ServiceNotifier::attachHashing(PulseSource source) {
    Common::MutexLock lock(notifierMutex);
    pulses = std::move(source);
    pulsesAtPing.clear();
}

void ServiceNotifier::detachHashing() {
    Common::MutexLock lock(notifierMutex);
    pulses = nullptr;
    pulsesAtPing.clear();
}

bool ServiceNotifier::soundLocked() {
    if (statusTurns == turnsAtPing) {
        return false;
    }
    std::vector<ThreadPulse> now = pulses ? pulses() : std::vector<ThreadPulse>{};
    // A source attached since the last ping has no earlier counts to compare with.
    if (now.size() == pulsesAtPing.size()) {
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i].hashes == pulsesAtPing[i].hashes && !now[i].waitingForWork) {
                return false;
            }
        }
    }
    turnsAtPing = statusTurns;
    pulsesAtPing = std::move(now);
    return true;
}

void ServiceNotifier::watch(Common::SteadyTime start) {
    // A quarter of the interval: a sound rig pings at least twice within every interval even
    // when one check comes late on a loaded machine.
    const auto period = std::chrono::duration_cast<Common::SteadyClock::duration>(watchdog) / 4;
    Common::MutexLock lock(notifierMutex);
    Common::SteadyTime next = start + period;
    for (;;) {
        clock.waitUntil(changed, lock.asUniqueLock(), next,
                        [this]() REQUIRES(notifierMutex) { return quitting; });
        if (quitting) {
            return;
        }
        // On the beat; a check that came late (a loaded machine) times the next from now.
        next += period;
        if (next <= clock.now()) {
            next = clock.now() + period;
        }
        if (readySent && !stoppingSent && soundLocked()) {
            send("WATCHDOG=1");
        }
    }
}

PulseScope::PulseScope(ServiceNotifier* notifier, PulseSource source) : notifier(notifier) {
    if (notifier != nullptr) {
        notifier->attachHashing(std::move(source));
    }
}

PulseScope::~PulseScope() {
    if (notifier != nullptr) {
        notifier->detachHashing();
    }
}

}  // namespace System
