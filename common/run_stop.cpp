#include "common/run_stop.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace Common {

struct StopToken::State {
    explicit State(const Clock& clock) : clock(&clock) {}

    const Clock* clock;
    std::stop_source source;
    // Zero until the stop; the clock's reading at the stop after it.
    std::atomic<SteadyClock::rep> requestedAt{0};
    std::mutex requestMutex;  // one requestStop at a time records the instant
};

bool StopToken::stopRequested() const noexcept {
    return state != nullptr && state->source.stop_requested();
}

std::optional<SteadyTime> StopToken::requestedAt() const noexcept {
    if (state == nullptr) {
        return std::nullopt;
    }
    const SteadyClock::rep ticks = state->requestedAt.load();
    if (ticks == 0) {
        return std::nullopt;
    }
    return SteadyTime(SteadyClock::duration(ticks));
}

std::optional<SteadyClock::duration> StopToken::untilCut(SteadyClock::duration grace) const {
    const std::optional<SteadyTime> at = requestedAt();
    if (!at) {
        return std::nullopt;
    }
    const SteadyClock::duration left = *at + grace - clock().now();
    return left > SteadyClock::duration::zero() ? left : SteadyClock::duration::zero();
}

bool StopToken::cutPassed(SteadyClock::duration grace) const {
    const std::optional<SteadyClock::duration> left = untilCut(grace);
    return left && *left == SteadyClock::duration::zero();
}

bool StopToken::waitFor(SteadyClock::duration duration, SteadyClock::duration grace) const {
    if (state == nullptr) {
        // Nothing can stop it: a plain sleep on the real clock.
        std::this_thread::sleep_for(duration);
        return false;
    }
    std::mutex mutex;
    std::condition_variable_any changed;
    const SteadyTime end = clock().now() + duration;
    // The callback takes the mutex so that its notification cannot fall between the waiter's
    // check and its sleep. It is registered before the lock is taken: on a stopped token it
    // runs at once, here.
    const std::stop_callback wake(state->source.get_token(), [&mutex, &changed] {
        const std::lock_guard<std::mutex> held(mutex);
        changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (cutPassed(grace)) {
            return true;
        }
        // Before the stop the sleep may end at `end`; after it, at the cut if that comes sooner.
        const bool stopped = stopRequested();
        SteadyTime until = end;
        if (const std::optional<SteadyClock::duration> left = untilCut(grace)) {
            until = std::min(end, clock().now() + *left);
        }
        const bool stopCame =
            clock().waitUntil(changed, lock, until, [&] { return stopRequested() != stopped; });
        if (!stopCame && clock().now() >= end) {
            return cutPassed(grace);
        }
    }
}

std::stop_token StopToken::standardToken() const noexcept {
    return state == nullptr ? std::stop_token() : state->source.get_token();
}

const Clock& StopToken::clock() const noexcept {
    return state == nullptr ? Clock::real() : *state->clock;
}

StopSource::StopSource(const Clock& clock) : state(std::make_shared<StopToken::State>(clock)) {}

bool StopSource::requestStop() {
    return requestStopAsOf(state->clock->now());
}

bool StopSource::requestStopAsOf(SteadyTime at) {
    {
        const std::lock_guard<std::mutex> lock(state->requestMutex);
        if (state->requestedAt.load() != 0) {
            return false;
        }
        // Never zero, which means "no stop yet".
        state->requestedAt.store(std::max<SteadyClock::rep>(at.time_since_epoch().count(), 1));
    }
    return state->source.request_stop();
}

bool StopSource::stopRequested() const noexcept {
    return state->source.stop_requested();
}

StopToken StopSource::token() const {
    return StopToken(state);
}

}  // namespace Common
