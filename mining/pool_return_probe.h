#pragma once

// While a run mines on a lower pool, PoolReturnProbe asks the preferred pools for work once per
// probe interval (one request each, most preferred first, on a connection made for it and closed
// after), and hands the first answer the mode can use to the thread that mines it; that thread
// makes the pool current again (PoolRoster::returnTo) as it takes the reply, so the reply that
// proved the pool alive is the first work mined there. One thread of its own, started at
// construction and joined by stop() or the destructor; the run's stop ends its waits and cuts a
// request in progress. Probe failures print nothing: the pool was already reported unavailable.
// A pool left because its shares could not be sent is asked for work only once a "/share" of it
// was answered: the probe first sends one of its stranded share batches when the mode can, and
// leaves the rig where it is when that gets no answer. The current pool failing makes probes due
// at once (PoolRoster::retrying).

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/json_value.h"
#include "common/run_stop.h"
#include "common/thread_annotations.h"
#include "mining/pool_roster.h"
#include "mining/thread_failures.h"
#include "pool/pool_connection.h"

namespace Mining {

// What sending one of a left pool's stranded share batches as part of a probe showed.
enum class ShareProof {
    noBatch,     // none of its batches is left within its age: "/work" decides
    answered,    // the pool answered it (accepted or refused): its "/share" works
    unanswered,  // no answer (or a batch still in a submitter's hands): the rig stays
};

class PoolReturnProbe {
  public:
    // The work request a probe posts (built anew for each probe).
    using MakeRequest = std::function<Common::JsonValue()>;
    // Takes a preferred pool's reply if the mode can use it (it keeps what it needs and hands
    // it on); throwing or returning false leaves the rig where it is.
    using TakeReply = std::function<bool(std::size_t pool, Common::JsonValue& reply)>;
    // Sends one of a pool's stranded share batches (see ShareProof); empty: the mode keeps none.
    using ProveShares = std::function<ShareProof(std::size_t pool)>;

    // `roster` and `failures` are not owned and must outlive the probe. `stop` is the run's.
    // Probes are due on the roster's clock. An unexpected failure of the probe's thread is kept
    // in `failures` (when given) for the run to end on.
    PoolReturnProbe(PoolRoster& roster, MakeRequest makeRequest, TakeReply takeReply,
                    Common::StopToken stop, ProveShares proveShares = {},
                    ThreadFailures* failures = nullptr);
    ~PoolReturnProbe();
    PoolReturnProbe(const PoolReturnProbe&) = delete;
    PoolReturnProbe& operator=(const PoolReturnProbe&) = delete;

    // Ends the probe's thread before the run's stop (or at it, when that has come): the roster's
    // listeners then wake it no more. Called by the destructor too.
    void stop() EXCLUDES(probeMutex);

  private:
    // Takes the probe's thread out of its wait to look at the next probe again.
    void wake() EXCLUDES(probeMutex);
    void run();
    // One probe of `pool`: whether it answered with a reply the mode took.
    bool probe(std::size_t pool);

    PoolRoster& roster;
    const MakeRequest makeRequest;
    const TakeReply takeReply;
    const ProveShares proveShares;
    const Common::StopToken runStop;
    const Common::Clock& clock;  // the roster's

    Common::Mutex probeMutex;
    // The stop, or a switch or failure that moves the next probe.
    std::condition_variable probeChanged;
    // The probe's own end (stop()), which may come before the run's stop: a presigned run ends
    // its probe first so that a body the probe holds goes back before the bodies are given up.
    bool ended GUARDED_BY(probeMutex) = false;
    // Declared after what they reach and ended by stop() before the thread is joined: no wake
    // reaches a probe that is gone.
    ListenerRegistration switchRegistration;
    ListenerRegistration probeRegistration;
    std::optional<std::stop_callback<std::function<void()>>> stopWake;
    std::thread thread;
};

// A preferred pool's answer to a return probe, handed from the probe's thread to the thread
// that mines it: at most one waits; a newer one replaces it. Safe for concurrent use.
template <typename Work>
class ProbeHandover {
  public:
    struct Answer {
        std::size_t pool = 0;
        Work work;
    };

    void put(std::size_t pool, Work work) {
        Common::MutexLock lock(handoverMutex);
        held = Answer{pool, std::move(work)};
    }
    bool waiting() const {
        Common::MutexLock lock(handoverMutex);
        return held.has_value();
    }
    // Takes the waiting answer and makes its pool current again as it does (returnTo),
    // so that the answer is the first work mined there; nothing when none waits or the rig no
    // longer goes back to that pool (the answer is then dropped).
    std::optional<Answer> takeReturning(PoolRoster& roster) {
        std::optional<Answer> taken;
        {
            Common::MutexLock lock(handoverMutex);
            taken = std::move(held);
            held.reset();
        }
        if (!taken || !roster.returnTo(taken->pool)) {
            return std::nullopt;
        }
        return taken;
    }

  private:
    mutable Common::Mutex handoverMutex;
    std::optional<Answer> held GUARDED_BY(handoverMutex);
};

}  // namespace Mining
