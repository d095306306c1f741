#pragma once

// PoolRoster: the pools of a run in the order they are preferred (the --pool first, then the
// backup pools) and the one being mined. It keeps what the leave and return rules need (when
// each pool last answered, the last error it gave, failed pipelines in a row), moves the run to
// the next pool when the current one stops answering and back to a preferred one that answers
// again, and prints the lines that say so. It remembers why each pool was left: a pool left
// because its shares could not be sent must prove its "/share" works before it is taken back,
// and a pool that has to be left again soon after its return waits longer before its next probe.
// With a single pool it never moves. Every rule reads the roster's clock, which the run's other
// time rules read too. Safe for concurrent use; the listeners are called without its lock held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "pool/pool_connection.h"

namespace Mining {

struct RosterPool {
    RosterPool(std::string url, Tavrin::ConnectionFactory factory, std::string label = {})
        : url(std::move(url)), factory(std::move(factory)), label(std::move(label)) {}

    std::string url;                    // as given on the command line; the lines show it
    Tavrin::ConnectionFactory factory;  // a new, unconnected connection to this pool per call
    std::string label;                  // "HOST:PORT", the pool's name in the metrics
};

struct PoolRosterSettings {
    // The current pool is left when it has not answered for this long while requests to it
    // were failing.
    std::chrono::nanoseconds outageLimit = std::chrono::seconds(30);
    // Presigned: the current pool is left after this many pipelines in a row failed against it
    // before delivering any work.
    unsigned failedPipelineLimit = 3;
    // While a lower pool is mined, the preferred ones are asked for work this often.
    std::chrono::nanoseconds returnProbeInterval = std::chrono::seconds(60);
    // A pool left again within `soundService` of coming back waits twice as long before its
    // next probe as the last time, up to `longestProbeWait`; one that served that long without
    // being left starts again from the probe interval.
    std::chrono::nanoseconds soundService = std::chrono::minutes(10);
    std::chrono::nanoseconds longestProbeWait = std::chrono::minutes(30);
    // Whether an answered "/share" counts as the pool answering (presigned, where work is asked
    // for only as the in-flight limit allows); an answered "/work" always counts.
    bool shareAnswersCount = false;
    std::ostream* log = nullptr;  // the failover lines; standard error when null
};

class PoolRoster;
struct RosterListener;

// A listener's place in a roster: ending it (destruction, a move onto it, end()) removes the
// listener, and once that has returned no call of it runs or starts, so an object whose listener
// holds `this` ends its registration first. Move-only. The roster must outlive it; not to be
// ended from inside its own listener.
class [[nodiscard]] ListenerRegistration {
  public:
    ListenerRegistration() = default;
    ~ListenerRegistration() { end(); }
    ListenerRegistration(ListenerRegistration&& other) noexcept;
    ListenerRegistration& operator=(ListenerRegistration&& other) noexcept;
    ListenerRegistration(const ListenerRegistration&) = delete;
    ListenerRegistration& operator=(const ListenerRegistration&) = delete;

    void end();

  private:
    friend class PoolRoster;
    ListenerRegistration(PoolRoster& roster, std::shared_ptr<RosterListener> listener)
        : roster(&roster), listener(std::move(listener)) {}

    PoolRoster* roster = nullptr;
    std::shared_ptr<RosterListener> listener;
};

class PoolRoster {
  public:
    using SwitchListener = std::function<void(std::size_t current)>;
    // Told when a probe became due sooner than planned (the current pool failing).
    using ProbeListener = std::function<void()>;

    // Throws std::invalid_argument without a pool. The first pool is current; its silence is
    // counted from construction. `clock` is not owned and must outlive the roster.
    explicit PoolRoster(std::vector<RosterPool> pools, PoolRosterSettings settings = {},
                        const Common::Clock& clock = Common::Clock::real());

    PoolRoster(const PoolRoster&) = delete;
    PoolRoster& operator=(const PoolRoster&) = delete;

    std::size_t size() const { return pools.size(); }
    // How long the current pool may go without answering before it is left.
    std::chrono::nanoseconds outageLimit() const { return settings.outageLimit; }
    // Fixed for the roster's life, so readable without the lock.
    const RosterPool& pool(std::size_t index) const { return pools.at(index); }
    std::size_t current() const;
    // The clock of the roster's rules; the threads of its run time their own rules on it too,
    // so that the instants they compare with the roster's are read on the same clock.
    const Common::Clock& clock() const { return rosterClock; }
    // Counts every change of the current pool.
    std::uint64_t switches() const;

    // A reply from `index` on `path`: the pool answers.
    void answered(std::size_t index, const std::string& path);
    // A failed exchange with `index` on `path` (empty: not said): its text becomes the pool's
    // last error.
    void failed(std::size_t index, const std::string& error, const std::string& path = {});
    // An exchange with `index` failed and will be tried again: while `index` is current and
    // below a preferred pool, every preferred pool's probe is due now (a failing backup is no
    // reason to wait for the probe interval).
    void retrying(std::size_t index);
    std::string lastError(std::size_t index) const;

    // When the outage rule will leave `index`: the end of its allowed silence. Only meaningful
    // while `index` is current and has a pool after it; the time point's maximum otherwise.
    Common::SteadyTime outageDeadline(std::size_t index) const;
    // The outage rule: leaves `index` for the next pool when it is current, has a pool after it
    // and has not answered for the outage limit. Returns whether it left.
    bool leaveIfSilent(std::size_t index);
    // Leaves `index` for the next pool when it is current and has a pool after it, whatever the
    // rule (the local-sign blocked-sending rule: its shares could not be sent). The line gives
    // `reason`, followed by the pool's last error when it has given one. Returns whether it left.
    bool leave(std::size_t index, const std::string& reason);
    bool hasPoolAfter(std::size_t index) const;

    // Presigned: a pipeline against `index` ended by a failure, after it delivered work or not.
    // The failed-pipeline rule may leave the pool; returns whether it left.
    bool pipelineFailed(std::size_t index, bool deliveredWork);
    void pipelineDelivered(std::size_t index);

    // The pools to ask for work now, most preferred first: those before the current one whose
    // probe wait has passed (counted from their last probe, or from leaving them; a pool left
    // with the base wait joins the probe already planned for a pool left earlier). Empty when
    // the first pool is current or no probe is due.
    std::vector<std::size_t> probesDue();
    // When the next probe is due; the time point's maximum while the first pool is current.
    Common::SteadyTime nextProbeAt() const;
    // The wait between probes of `index` while it is not mined: the probe interval, doubled
    // each time the pool had to be left within the sound-service time of its return.
    std::chrono::nanoseconds probeWait(std::size_t index) const;
    // Whether `index` was left because its shares could not be sent and no "/share" of it has
    // been answered since: it is taken back only once one is (or nothing is left to send it).
    bool needsShareProof(std::size_t index) const;
    // A preferred pool answered a probe: it becomes current again (with its line) when it is
    // still preferred to the current one. Returns whether it did.
    bool returnTo(std::size_t index);

    // Called after every change of the current pool, with the new current pool, on the thread
    // that made the change, until the registration ends.
    ListenerRegistration addSwitchListener(SwitchListener listener) EXCLUDES(rosterMutex);
    ListenerRegistration addProbeListener(ProbeListener listener) EXCLUDES(rosterMutex);

  private:
    struct PoolState {
        Common::SteadyTime lastAnsweredAt{};
        std::string lastError;
        unsigned failedPipelines = 0;
        // Its next probe while a lower pool is mined, and the wait between its probes.
        Common::SteadyTime probeAt = Common::SteadyTime::max();
        std::chrono::nanoseconds probeWait{};
        // When the rig last came back to it; none before the first return.
        Common::SteadyTime returnedAt = Common::SteadyTime::min();
        bool workAnswered = false;  // some "/work" of it was ever answered
        bool workFailing = false;   // its last "/work" exchange failed
        bool leftForShares = false;
        bool shareAnsweredSinceLeft = false;
    };

    // Why a pool is left.
    enum class LeaveCause { silence, shares, pipelines };

    // Under rosterMutex; returns whether it switched.
    bool switchToNextLocked(std::size_t index, Common::SteadyTime now, const std::string& reason,
                            LeaveCause cause, std::string& line) REQUIRES(rosterMutex);
    void notifySwitch(std::size_t current, const std::string& line) EXCLUDES(rosterMutex);
    friend class ListenerRegistration;
    void removeListener(const std::shared_ptr<RosterListener>& listener) EXCLUDES(rosterMutex);

    const std::vector<RosterPool> pools;
    const PoolRosterSettings settings;
    const Common::Clock& rosterClock;

    mutable Common::Mutex rosterMutex;
    std::vector<PoolState> states GUARDED_BY(rosterMutex);
    std::size_t currentIndex GUARDED_BY(rosterMutex) = 0;
    std::uint64_t switchCount GUARDED_BY(rosterMutex) = 0;
    std::vector<std::shared_ptr<RosterListener>> listeners GUARDED_BY(rosterMutex);
    std::vector<std::shared_ptr<RosterListener>> probeListeners GUARDED_BY(rosterMutex);
};

// "pool URL unavailable (ERROR); mining on backup pool URL"
std::string poolUnavailableMessage(const std::string& url, const std::string& error,
                                   const std::string& backupUrl);
// "pool URL answers again; mining on it"
std::string poolAnswersAgainMessage(const std::string& url);

}  // namespace Mining
