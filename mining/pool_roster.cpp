/*
 * Keeps an ordered list of pools, index 0 most preferred, and one current index that moves to the
 * next pool when the current one stays silent past the outage limit, is left over its shares, or
 * fails too many pipelines in a row, and moves back up when returnTo is called for a preferred
 * pool. Per-pool state under rosterMutex holds the last answer time, the last error, failure flags
 * and a probe schedule that nextProbeAt and probesDue read for the pools above the current one.
 * Each switch builds its line under the lock; notifySwitch then prints it and calls the switch
 * listeners after the lock is released. Ending a registration removes its listener and waits for a
 * call of it in progress.
 */
#include "mining/pool_roster.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "mining/console.h"

using Common::SteadyTime;

namespace Mining {

namespace {

// The failover line's error text when the pool never said what was wrong.
constexpr const char* kNoAnswer = "no answer";

}  // namespace

// One registered listener. Its mutex is held while it is called, so that ending the
// registration waits for a call in progress and no call starts after it.
struct RosterListener {
    explicit RosterListener(std::function<void(std::size_t)> call) : call(std::move(call)) {}

    // The call runs while callMutex is held, so end() blocks until a running call returns and no
    // call starts once ended is set.
    void callUnlessEnded(std::size_t current) EXCLUDES(callMutex) {
        Common::MutexLock lock(callMutex);
        if (!ended) {
            call(current);
        }
    }
    void end() EXCLUDES(callMutex) {
        Common::MutexLock lock(callMutex);
        ended = true;
    }

    const std::function<void(std::size_t)> call;
    Common::Mutex callMutex;
    bool ended GUARDED_BY(callMutex) = false;
};

std::string poolUnavailableMessage(const std::string& url, const std::string& error,
                                   const std::string& backupUrl) {
    return "pool " + url + " unavailable (" + error + "); mining on backup pool " + backupUrl;
}

std::string poolAnswersAgainMessage(const std::string& url) {
    return "pool " + url + " answers again; mining on it";
}

PoolRoster::PoolRoster(std::vector<RosterPool> rosterPools, PoolRosterSettings rosterSettings,
                       const Common::Clock& clock)
    : pools(std::move(rosterPools)),
      settings(rosterSettings),
      rosterClock(clock),
      states(pools.size()) {
    // Index 0 is made current and its state is written at once, so an empty list cannot be
    // accepted.
    if (pools.empty()) {
        throw std::invalid_argument("a pool roster needs a pool");
    }
    // Only the starting pool's silence is timed from construction; another pool gets
    // lastAnsweredAt when it becomes current.
    states[0].lastAnsweredAt = rosterClock.now();
    for (PoolState& state : states) {
        state.probeWait = settings.returnProbeInterval;
    }
}

std::size_t PoolRoster::current() const {
    Common::MutexLock lock(rosterMutex);
    return currentIndex;
}

std::uint64_t PoolRoster::switches() const {
    Common::MutexLock lock(rosterMutex);
    return switchCount;
}

void PoolRoster::answered(std::size_t index, const std::string& path) {
    const SteadyTime now = rosterClock.now();
    Common::MutexLock lock(rosterMutex);
    PoolState& state = states.at(index);
    // A "/work" answer clears workFailing; a "/share" answer is the proof that needsShareProof
    // waits for.
    if (path == "/work") {
        state.workAnswered = true;
        state.workFailing = false;
    } else if (path == "/share") {
        state.shareAnsweredSinceLeft = true;
    }
    // Share answers keep a pool alive only when shareAnswersCount is set; otherwise only "/work"
    // moves the silence start.
    if (path != "/work" && !settings.shareAnswersCount) {
        return;
    }
    // The time only moves forward, so an answer timed before a later one cannot shorten the
    // silence.
    if (now > state.lastAnsweredAt) {
        state.lastAnsweredAt = now;
    }
}

// Records the failure only; leaving a pool is done by leaveIfSilent, leave or pipelineFailed.
void PoolRoster::failed(std::size_t index, const std::string& error, const std::string& path) {
    Common::MutexLock lock(rosterMutex);
    PoolState& state = states.at(index);
    state.lastError = error;
    if (path == "/work") {
        state.workFailing = true;
    }
}

void PoolRoster::retrying(std::size_t index) {
    const SteadyTime now = rosterClock.now();
    std::vector<std::shared_ptr<RosterListener>> toCall;
    {
        Common::MutexLock lock(rosterMutex);
        // Only a failure of the current pool pulls the preferred pools' probes forward.
        if (index != currentIndex) {
            return;
        }
        bool sooner = false;
        for (std::size_t preferred = 0; preferred < currentIndex; ++preferred) {
            // Listeners are woken only when some probe actually moved earlier, so repeated
            // failures do not wake the probe thread each time.
            if (states[preferred].probeAt > now) {
                states[preferred].probeAt = now;
                sooner = true;
            }
        }
        if (!sooner) {
            return;
        }
        toCall = probeListeners;
    }
    for (const std::shared_ptr<RosterListener>& listener : toCall) {
        listener->callUnlessEnded(0);  // a probe listener takes no pool
    }
}

std::string PoolRoster::lastError(std::size_t index) const {
    Common::MutexLock lock(rosterMutex);
    return states.at(index).lastError;
}

bool PoolRoster::hasPoolAfter(std::size_t index) const {
    return index + 1 < pools.size();
}

// A pool that is not current, or is the last one, has no deadline and is never left for silence.
// With lastAnsweredAt T and an outageLimit of 30 s the deadline is T + 30 s.
SteadyTime PoolRoster::outageDeadline(std::size_t index) const {
    Common::MutexLock lock(rosterMutex);
    if (index != currentIndex || !hasPoolAfter(index)) {
        return SteadyTime::max();
    }
    return states[index].lastAnsweredAt + settings.outageLimit;
}

// Needs rosterMutex held. Returns false and leaves `line` untouched for a pool that is not current
// or has no pool after it.
bool PoolRoster::switchToNextLocked(std::size_t index, SteadyTime now, const std::string& reason,
                                    LeaveCause cause, std::string& line) {
    if (index != currentIndex || !hasPoolAfter(index)) {
        return false;
    }
    PoolState& left = states[index];
    const std::string& error = left.lastError;
    std::string said;
    // For shares the reason comes first, e.g. reason "shares unanswered" with error "timeout"
    // gives "shares unanswered: timeout"; otherwise the last error wins, then the reason, then "no
    // answer".
    if (cause == LeaveCause::shares) {
        said = error.empty() ? reason : reason + ": " + error;
    } else {
        said = !error.empty() ? error : (!reason.empty() ? reason : kNoAnswer);
    }
    line = poolUnavailableMessage(pools[index].url, said, pools[index + 1].url);
    // A presigned pool that went silent while its "/work" still answered was silent on its
    // shares: work is asked for there only as share answers free in-flight slots.
    left.leftForShares = cause == LeaveCause::shares ||
                         (cause == LeaveCause::silence && settings.shareAnswersCount &&
                          left.workAnswered && !left.workFailing);
    // A later return needs a "/share" answer given after this leave.
    left.shareAnsweredSinceLeft = false;
    // A pool that fails again soon after its return is looked at less and less often.
    if (left.returnedAt != SteadyTime::min() && now - left.returnedAt < settings.soundService) {
        left.probeWait =
            std::min<std::chrono::nanoseconds>(left.probeWait * 2, settings.longestProbeWait);
    } else {
        left.probeWait = settings.returnProbeInterval;
    }
    left.probeAt = now + left.probeWait;
    // A pool left with the base wait is probed no later than the earliest pending probe of a more
    // preferred pool, so those pools are asked in one round.
    if (left.probeWait == settings.returnProbeInterval) {
        // One round of probes for the pools left with the base wait.
        for (std::size_t preferred = 0; preferred < index; ++preferred) {
            if (states[preferred].probeAt > now) {
                left.probeAt = std::min(left.probeAt, states[preferred].probeAt);
            }
        }
    }
    currentIndex = index + 1;
    ++switchCount;
    // The new pool's silence counts from now, and so does its own run of failed pipelines.
    states[currentIndex].lastAnsweredAt = now;
    states[currentIndex].failedPipelines = 0;
    return true;
}

// Callers release rosterMutex first; the listeners are copied under it and called outside it.
void PoolRoster::notifySwitch(std::size_t current, const std::string& line) {
    printStampedLine(settings.log, line);
    std::vector<std::shared_ptr<RosterListener>> toCall;
    {
        Common::MutexLock lock(rosterMutex);
        toCall = listeners;
    }
    for (const std::shared_ptr<RosterListener>& listener : toCall) {
        listener->callUnlessEnded(current);
    }
}

bool PoolRoster::leaveIfSilent(std::size_t index) {
    const SteadyTime now = rosterClock.now();
    std::string line;
    std::size_t nowCurrent = 0;
    {
        Common::MutexLock lock(rosterMutex);
        // Silent means now − lastAnsweredAt ≥ outageLimit; at exactly the limit the pool is left.
        if (index != currentIndex || now - states[index].lastAnsweredAt < settings.outageLimit ||
            !switchToNextLocked(index, now, {}, LeaveCause::silence, line)) {
            return false;
        }
        nowCurrent = currentIndex;
    }
    notifySwitch(nowCurrent, line);
    return true;
}

bool PoolRoster::leave(std::size_t index, const std::string& reason) {
    const SteadyTime now = rosterClock.now();
    std::string line;
    std::size_t nowCurrent = 0;
    {
        Common::MutexLock lock(rosterMutex);
        // No silence check here: a current pool with a pool after it is always left.
        if (!switchToNextLocked(index, now, reason, LeaveCause::shares, line)) {
            return false;
        }
        nowCurrent = currentIndex;
    }
    notifySwitch(nowCurrent, line);
    return true;
}

bool PoolRoster::pipelineFailed(std::size_t index, bool deliveredWork) {
    const SteadyTime now = rosterClock.now();
    std::string line;
    std::size_t nowCurrent = 0;
    {
        Common::MutexLock lock(rosterMutex);
        PoolState& state = states.at(index);
        // With failedPipelineLimit 3, the third consecutive failure without delivered work leaves
        // the pool; a pipeline that delivered work resets the count to 0.
        state.failedPipelines = deliveredWork ? 0 : state.failedPipelines + 1;
        if (state.failedPipelines < settings.failedPipelineLimit ||
            !switchToNextLocked(index, now, {}, LeaveCause::pipelines, line)) {
            return false;
        }
        nowCurrent = currentIndex;
    }
    notifySwitch(nowCurrent, line);
    return true;
}

void PoolRoster::pipelineDelivered(std::size_t index) {
    Common::MutexLock lock(rosterMutex);
    states.at(index).failedPipelines = 0;
}

// Pools are returned most preferred first, and each due pool's next probe is set a wait ahead as
// it is listed, so a probe that fails is not repeated before then.
std::vector<std::size_t> PoolRoster::probesDue() {
    const SteadyTime now = rosterClock.now();
    Common::MutexLock lock(rosterMutex);
    std::vector<std::size_t> due;
    for (std::size_t index = 0; index < currentIndex; ++index) {
        PoolState& state = states[index];
        if (now >= state.probeAt) {
            due.push_back(index);
            state.probeAt = now + state.probeWait;
        }
    }
    return due;
}

// Stays at max when pool 0 is current, and the probe thread then waits with no deadline.
SteadyTime PoolRoster::nextProbeAt() const {
    Common::MutexLock lock(rosterMutex);
    SteadyTime next = SteadyTime::max();
    for (std::size_t index = 0; index < currentIndex; ++index) {
        next = std::min(next, states[index].probeAt);
    }
    return next;
}

std::chrono::nanoseconds PoolRoster::probeWait(std::size_t index) const {
    Common::MutexLock lock(rosterMutex);
    return states.at(index).probeWait;
}

bool PoolRoster::needsShareProof(std::size_t index) const {
    Common::MutexLock lock(rosterMutex);
    const PoolState& state = states.at(index);
    return state.leftForShares && !state.shareAnsweredSinceLeft;
}

// Moves only upward; the current pool or a lower one gives false, and takeReturning then drops the
// answer.
bool PoolRoster::returnTo(std::size_t index) {
    const SteadyTime now = rosterClock.now();
    std::size_t nowCurrent = 0;
    {
        Common::MutexLock lock(rosterMutex);
        if (index >= currentIndex) {
            return false;
        }
        currentIndex = index;
        ++switchCount;
        PoolState& state = states[index];
        state.lastAnsweredAt = now;
        state.failedPipelines = 0;
        state.lastError.clear();
        // returnedAt is what switchToNextLocked compares with soundService when the pool fails
        // again.
        state.returnedAt = now;
        state.leftForShares = false;
        // A probe just answered: the pools still preferred are next asked a wait from now.
        for (std::size_t preferred = 0; preferred < index; ++preferred) {
            states[preferred].probeAt =
                std::max(states[preferred].probeAt, now + states[preferred].probeWait);
        }
        nowCurrent = currentIndex;
    }
    notifySwitch(nowCurrent, poolAnswersAgainMessage(pools[index].url));
    return true;
}

ListenerRegistration PoolRoster::addSwitchListener(SwitchListener listener) {
    // The entry is shared so that a copy taken by notifySwitch or retrying stays valid during a
    // call even after removal.
    auto entry = std::make_shared<RosterListener>(std::move(listener));
    Common::MutexLock lock(rosterMutex);
    listeners.push_back(entry);
    return ListenerRegistration(*this, std::move(entry));
}

ListenerRegistration PoolRoster::addProbeListener(ProbeListener listener) {
    auto entry = std::make_shared<RosterListener>(
        [listener = std::move(listener)](std::size_t) { listener(); });
    Common::MutexLock lock(rosterMutex);
    probeListeners.push_back(entry);
    return ListenerRegistration(*this, std::move(entry));
}

void PoolRoster::removeListener(const std::shared_ptr<RosterListener>& listener) {
    {
        Common::MutexLock lock(rosterMutex);
        // The entry is erased from both lists because the registration does not record which list
        // holds it.
        std::erase(listeners, listener);
        std::erase(probeListeners, listener);
    }
    // Called outside rosterMutex; it waits for a call in progress, and that call may itself take
    // the roster's lock.
    listener->end();
}

ListenerRegistration::ListenerRegistration(ListenerRegistration&& other) noexcept
    : roster(std::exchange(other.roster, nullptr)), listener(std::move(other.listener)) {}

ListenerRegistration& ListenerRegistration::operator=(ListenerRegistration&& other) noexcept {
    if (this != &other) {
        // Assigning over a registration ends the listener it held first.
        end();
        roster = std::exchange(other.roster, nullptr);
        listener = std::move(other.listener);
    }
    return *this;
}

// Repeated calls do nothing once roster is null.
void ListenerRegistration::end() {
    if (roster != nullptr && listener) {
        roster->removeListener(listener);
    }
    roster = nullptr;
    listener.reset();
}

}  // namespace Mining
