#include "mining/pool_return_probe.h"

#include <exception>
#include <memory>
#include <utility>

using Common::SteadyTime;

namespace Mining {

PoolReturnProbe::PoolReturnProbe(PoolRoster& poolRoster, MakeRequest request, TakeReply take,
                                 const Tavrin::RequestDeadline& deadline,
                                 const Common::Clock& probeClock, ThreadFailures* failures)
    : roster(poolRoster),
      makeRequest(std::move(request)),
      takeReply(std::move(take)),
      stopDeadline(deadline),
      clock(probeClock) {
    roster.addSwitchListener([this](std::size_t) {
        { Common::MutexLock lock(probeMutex); }
        probeChanged.notify_all();
    });
    thread = std::thread([this, failures] {
        if (failures != nullptr) {
            failures->guard("return probe", [this] { run(); });
        } else {
            run();
        }
    });
}

PoolReturnProbe::~PoolReturnProbe() {
    stop();
}

void PoolReturnProbe::stop() {
    {
        Common::MutexLock lock(probeMutex);
        stopRequested = true;
    }
    probeChanged.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

bool PoolReturnProbe::probe(std::size_t pool) {
    try {
        // A connection of its own, closed after the one request: a probe keeps nothing open.
        std::unique_ptr<Tavrin::PoolConnection> connection = roster.pool(pool).factory();
        Common::JsonValue reply = connection->request("/work", makeRequest(), &stopDeadline);
        connection.reset();
        return takeReply(pool, reply);
    } catch (const std::exception& error) {
        roster.failed(pool, error.what());
        return false;
    } catch (...) {
        return false;
    }
}

void PoolReturnProbe::run() {
    for (;;) {
        {
            Common::MutexLock lock(probeMutex);
            // The roster's lock is taken inside the wait only through nextProbeAt, never the
            // other way round (switch listeners run without the roster's lock).
            while (!stopRequested && clock.now() < roster.nextProbeAt()) {
                const SteadyTime next = roster.nextProbeAt();
                if (next == SteadyTime::max()) {
                    probeChanged.wait(lock.asUniqueLock());
                } else {
                    clock.waitOnce(probeChanged, lock.asUniqueLock(), next);
                }
            }
            if (stopRequested) {
                return;
            }
        }
        for (std::size_t pool : roster.probesDue(clock.now())) {
            {
                Common::MutexLock lock(probeMutex);
                if (stopRequested) {
                    return;
                }
            }
            if (probe(pool)) {
                break;
            }
        }
    }
}

}  // namespace Mining
