#pragma once

// While a run mines on a lower pool, PoolReturnProbe asks the preferred pools for work once per
// probe interval (one request each, most preferred first, on a connection made for it and closed
// after), and hands the first answer the mode can use to the thread that mines it; that thread
// makes the pool current again (PoolRoster::returnTo) as it takes the reply, so the reply that
// proved the pool alive is the first work mined there. One thread of its own, started at
// construction and joined by stop() or the destructor; a request in progress is cut by the run's
// stop deadline. Probe failures print nothing: the pool was already reported unavailable.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/json_value.h"
#include "common/thread_annotations.h"
#include "mining/pool_roster.h"
#include "mining/thread_failures.h"
#include "pool/pool_connection.h"

namespace Mining {

class PoolReturnProbe {
  public:
    // The work request a probe posts (built anew for each probe).
    using MakeRequest = std::function<Common::JsonValue()>;
    // Takes a preferred pool's reply if the mode can use it (it keeps what it needs and hands
    // it on); throwing or returning false leaves the rig where it is.
    using TakeReply = std::function<bool(std::size_t pool, Common::JsonValue& reply)>;

    // `roster`, `stopDeadline`, `clock` and `failures` are not owned and must outlive the probe.
    // Probes are due on `clock`, the clock the roster's times are read on. An unexpected failure
    // of the probe's thread is kept in `failures` (when given) for the run to end on.
    PoolReturnProbe(PoolRoster& roster, MakeRequest makeRequest, TakeReply takeReply,
                    const Tavrin::RequestDeadline& stopDeadline,
                    const Common::Clock& clock = Common::Clock::real(),
                    ThreadFailures* failures = nullptr);
    ~PoolReturnProbe();
    PoolReturnProbe(const PoolReturnProbe&) = delete;
    PoolReturnProbe& operator=(const PoolReturnProbe&) = delete;

    void stop() EXCLUDES(probeMutex);

  private:
    void run();
    // One probe of `pool`: whether it answered with a reply the mode took.
    bool probe(std::size_t pool);

    PoolRoster& roster;
    const MakeRequest makeRequest;
    const TakeReply takeReply;
    const Tavrin::RequestDeadline& stopDeadline;
    const Common::Clock& clock;

    Common::Mutex probeMutex;
    std::condition_variable probeChanged;  // the stop, or a switch that moves the next probe
    bool stopRequested GUARDED_BY(probeMutex) = false;
    std::thread thread;
};

// A reply handed from one thread to another (the probe's answer to the thread that mines it):
// at most one waits; a newer one replaces it. Safe for concurrent use.
template <typename T>
class Handover {
  public:
    void put(T value) {
        Common::MutexLock lock(handoverMutex);
        held = std::move(value);
    }
    std::optional<T> take() {
        Common::MutexLock lock(handoverMutex);
        std::optional<T> taken = std::move(held);
        held.reset();
        return taken;
    }
    bool waiting() const {
        Common::MutexLock lock(handoverMutex);
        return held.has_value();
    }

  private:
    mutable Common::Mutex handoverMutex;
    std::optional<T> held GUARDED_BY(handoverMutex);
};

}  // namespace Mining
