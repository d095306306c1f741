#include "mining/pool_roster.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "mining/console.h"

using Common::SteadyTime;

namespace Mining {

namespace {

// The failover line's error text when the pool never said what was wrong.
constexpr const char* kNoAnswer = "no answer";

}  // namespace

std::string poolUnavailableMessage(const std::string& url, const std::string& error,
                                   const std::string& backupUrl) {
    return "pool " + url + " unavailable (" + error + "); mining on backup pool " + backupUrl;
}

std::string poolAnswersAgainMessage(const std::string& url) {
    return "pool " + url + " answers again; mining on it";
}

PoolRoster::PoolRoster(std::vector<RosterPool> rosterPools, PoolRosterSettings rosterSettings,
                       SteadyTime now)
    : pools(std::move(rosterPools)), settings(rosterSettings), states(pools.size()) {
    if (pools.empty()) {
        throw std::invalid_argument("a pool roster needs a pool");
    }
    states[0].lastAnsweredAt = now;
}

std::size_t PoolRoster::current() const {
    Common::MutexLock lock(rosterMutex);
    return currentIndex;
}

std::uint64_t PoolRoster::switches() const {
    Common::MutexLock lock(rosterMutex);
    return switchCount;
}

void PoolRoster::answered(std::size_t index, const std::string& path, SteadyTime now) {
    if (path != "/work" && !settings.shareAnswersCount) {
        return;
    }
    Common::MutexLock lock(rosterMutex);
    PoolState& state = states.at(index);
    if (now > state.lastAnsweredAt) {
        state.lastAnsweredAt = now;
    }
}

void PoolRoster::failed(std::size_t index, const std::string& error) {
    Common::MutexLock lock(rosterMutex);
    states.at(index).lastError = error;
}

std::string PoolRoster::lastError(std::size_t index) const {
    Common::MutexLock lock(rosterMutex);
    return states.at(index).lastError;
}

bool PoolRoster::hasPoolAfter(std::size_t index) const {
    return index + 1 < pools.size();
}

SteadyTime PoolRoster::outageDeadline(std::size_t index) const {
    Common::MutexLock lock(rosterMutex);
    if (index != currentIndex || !hasPoolAfter(index)) {
        return SteadyTime::max();
    }
    return states[index].lastAnsweredAt + settings.outageLimit;
}

bool PoolRoster::switchToNextLocked(std::size_t index, SteadyTime now, const std::string& reason,
                                    std::string& line) {
    if (index != currentIndex || !hasPoolAfter(index)) {
        return false;
    }
    const std::string& error = states[index].lastError;
    line = poolUnavailableMessage(pools[index].url,
                                  !error.empty() ? error : (!reason.empty() ? reason : kNoAnswer),
                                  pools[index + 1].url);
    currentIndex = index + 1;
    ++switchCount;
    // The new pool's silence counts from now, and so does its own run of failed pipelines.
    states[currentIndex].lastAnsweredAt = now;
    states[currentIndex].failedPipelines = 0;
    if (nextProbe == SteadyTime::max()) {
        nextProbe = now + settings.returnProbeInterval;
    }
    return true;
}

void PoolRoster::notifySwitch(std::size_t current, const std::string& line) {
    printStampedLine(settings.log != nullptr ? *settings.log : std::cerr, line);
    std::vector<SwitchListener> toCall;
    {
        Common::MutexLock lock(rosterMutex);
        toCall = listeners;
    }
    for (const SwitchListener& listener : toCall) {
        listener(current);
    }
}

bool PoolRoster::leaveIfSilent(std::size_t index, SteadyTime now) {
    std::string line;
    std::size_t nowCurrent = 0;
    {
        Common::MutexLock lock(rosterMutex);
        if (index != currentIndex || now - states[index].lastAnsweredAt < settings.outageLimit ||
            !switchToNextLocked(index, now, {}, line)) {
            return false;
        }
        nowCurrent = currentIndex;
    }
    notifySwitch(nowCurrent, line);
    return true;
}

bool PoolRoster::leave(std::size_t index, SteadyTime now, const std::string& reason) {
    std::string line;
    std::size_t nowCurrent = 0;
    {
        Common::MutexLock lock(rosterMutex);
        if (!switchToNextLocked(index, now, reason, line)) {
            return false;
        }
        nowCurrent = currentIndex;
    }
    notifySwitch(nowCurrent, line);
    return true;
}

bool PoolRoster::pipelineFailed(std::size_t index, bool deliveredWork, SteadyTime now) {
    std::string line;
    std::size_t nowCurrent = 0;
    {
        Common::MutexLock lock(rosterMutex);
        PoolState& state = states.at(index);
        state.failedPipelines = deliveredWork ? 0 : state.failedPipelines + 1;
        if (state.failedPipelines < settings.failedPipelineLimit ||
            !switchToNextLocked(index, now, {}, line)) {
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

std::vector<std::size_t> PoolRoster::probesDue(SteadyTime now) {
    Common::MutexLock lock(rosterMutex);
    std::vector<std::size_t> due;
    if (currentIndex == 0 || now < nextProbe) {
        return due;
    }
    for (std::size_t index = 0; index < currentIndex; ++index) {
        due.push_back(index);
    }
    nextProbe = now + settings.returnProbeInterval;
    return due;
}

SteadyTime PoolRoster::nextProbeAt() const {
    Common::MutexLock lock(rosterMutex);
    return currentIndex == 0 ? SteadyTime::max() : nextProbe;
}

bool PoolRoster::returnTo(std::size_t index, SteadyTime now) {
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
        nextProbe = index == 0 ? SteadyTime::max() : now + settings.returnProbeInterval;
        nowCurrent = currentIndex;
    }
    notifySwitch(nowCurrent, poolAnswersAgainMessage(pools[index].url));
    return true;
}

void PoolRoster::addSwitchListener(SwitchListener listener) {
    Common::MutexLock lock(rosterMutex);
    listeners.push_back(std::move(listener));
}

}  // namespace Mining
