#include "mining/pool_return_probe.h"

#include <exception>
#include <memory>
#include <utility>

using Common::SteadyTime;

namespace Mining {

PoolReturnProbe::PoolReturnProbe(PoolRoster& poolRoster, MakeRequest request, TakeReply take,
                                 const Tavrin::RequestDeadline& deadline, ProveShares prove,
                                 ThreadFailures* failures)
    : roster(poolRoster),
      makeRequest(std::move(request)),
      takeReply(std::move(take)),
      proveShares(std::move(prove)),
      stopDeadline(deadline),
      clock(poolRoster.clock()) {
    {
        Common::MutexLock lock(link->linkMutex);
        link->probe = this;
    }
    auto wakeThroughLink = [sharedLink = link] {
        Common::MutexLock lock(sharedLink->linkMutex);
        if (sharedLink->probe != nullptr) {
            sharedLink->probe->wake();
        }
    };
    roster.addSwitchListener([wakeThroughLink](std::size_t) { wakeThroughLink(); });
    roster.addProbeListener(wakeThroughLink);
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
    Common::MutexLock lock(link->linkMutex);
    link->probe = nullptr;
}

void PoolReturnProbe::wake() {
    { Common::MutexLock lock(probeMutex); }
    probeChanged.notify_all();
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
        // Work answered is no proof for a pool whose shares could not be sent.
        if (proveShares && roster.needsShareProof(pool) &&
            proveShares(pool) == ShareProof::unanswered) {
            return false;
        }
        // A connection of its own, closed after the one request: a probe keeps nothing open.
        std::unique_ptr<Tavrin::PoolConnection> connection = roster.pool(pool).factory();
        Common::JsonValue reply = connection->request("/work", makeRequest(), &stopDeadline);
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
        for (std::size_t pool : roster.probesDue()) {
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
