#include "mining/pool_return_probe.h"

#include <exception>
#include <memory>
#include <stop_token>
#include <utility>

using Common::SteadyTime;

namespace Mining {

PoolReturnProbe::PoolReturnProbe(PoolRoster& poolRoster, MakeRequest request, TakeReply take,
                                 Common::StopToken stop, ProveShares prove,
                                 ThreadFailures* failures)
    : roster(poolRoster),
      makeRequest(std::move(request)),
      takeReply(std::move(take)),
      proveShares(std::move(prove)),
      runStop(std::move(stop)),
      clock(poolRoster.clock()),
      switchRegistration(roster.addSwitchListener([this](std::size_t) { wake(); })),
      probeRegistration(roster.addProbeListener([this] { wake(); })) {
    stopWake.emplace(runStop.standardToken(), [this] { wake(); });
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

void PoolReturnProbe::wake() {
    { Common::MutexLock lock(probeMutex); }
    probeChanged.notify_all();
}

void PoolReturnProbe::stop() {
    // Nothing wakes the probe once it is told to end, and its thread ends before it is gone.
    switchRegistration.end();
    probeRegistration.end();
    stopWake.reset();
    {
        Common::MutexLock lock(probeMutex);
        ended = true;
    }
    probeChanged.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

bool PoolReturnProbe::probe(std::size_t pool) {
    try {
        // Work answered is no proof for a pool whose shares could not be sent.
        if (proveShares && roster.needsShareProof(pool) &&
            proveShares(pool) == ShareProof::unanswered) {
            return false;
        }
        // A connection of its own, closed after the one request: a probe keeps nothing open.
        std::unique_ptr<Tavrin::PoolConnection> connection = roster.pool(pool).factory();
        Common::JsonValue reply =
            connection->request("/work", makeRequest(), Tavrin::RequestStop{runStop});
        connection.reset();
        return takeReply(pool, reply);
    } catch (const std::exception& error) {
        roster.failed(pool, error.what(), "/work");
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
            while (!ended && !runStop.stopRequested() && clock.now() < roster.nextProbeAt()) {
                const SteadyTime next = roster.nextProbeAt();
                if (next == SteadyTime::max()) {
                    probeChanged.wait(lock.asUniqueLock());
                } else {
                    clock.waitOnce(probeChanged, lock.asUniqueLock(), next);
                }
            }
            if (ended || runStop.stopRequested()) {
                return;
            }
        }
        for (std::size_t pool : roster.probesDue()) {
            {
                Common::MutexLock lock(probeMutex);
                if (ended || runStop.stopRequested()) {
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
