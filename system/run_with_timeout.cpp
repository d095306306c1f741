/*
 * Bounds how long blocking-style work may run on a dispatcher by pairing it with a watcher context
 * in a SpawnGroup. runWatched does the pairing: the watcher is spawned, the work runs in the
 * caller's context, then the watcher is interrupted and waited for. runWithTimeout's watcher
 * sleeps a fixed time. runWithProgressTimeout's watcher wakes repeatedly to check the overall,
 * silence and arrival-floor bounds. A watcher that fires calls onTimeout, and its firing outranks
 * any exception the work threw.
 */
#include "system/run_with_timeout.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include "common/steady_clock.h"
#include "system/interrupted_exception.h"
#include "system/spawn_group.h"
#include "system/timer.h"

namespace System {

namespace {

// Samples per silence bound: the silence is noticed at most an eighth of it late.
constexpr int64_t kSamplesPerSilence = 8;
// Clamps the sampling step: a 20 ms silence would give 2.5 ms and is raised to 5 ms; a 60 s
// silence would give 7.5 s and is cut to 1 s.
constexpr std::chrono::nanoseconds kMinSample = std::chrono::milliseconds(5);
constexpr std::chrono::nanoseconds kMaxSample = std::chrono::seconds(1);

// Runs `work` while `watch` runs on a spawned context; `watch` returns normally only when it
// fired (it has then called its action), and is interrupted when the work ends first.
bool runWatched(Dispatcher& dispatcher, const std::function<void()>& watch,
                const std::function<void()>& work) {
    // Set only when watch returned normally; an interrupted watcher leaves it false.
    bool fired = false;
    SpawnGroup watcher(dispatcher);
    watcher.spawn([&watch, &fired] {
        try {
            watch();
        } catch (const InterruptedException&) {
            return;  // the work finished first
        }
        fired = true;
    });

    // The work's exception is held back so that the watcher is interrupted and waited for on both
    // paths.
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    watcher.interrupt();
    // Waiting here keeps the watcher from touching `fired` or the caller's functions after this
    // frame is gone.
    watcher.wait();

    // A fired watcher wins; any exception the work threw is then dropped.
    if (fired) {
        return true;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return false;
}

}  // namespace

bool runWithTimeout(Dispatcher& dispatcher, std::chrono::milliseconds timeout,
                    const std::function<void()>& onTimeout, const std::function<void()>& work) {
    return runWatched(
        dispatcher,
        [&dispatcher, &onTimeout, timeout] {
            Timer(dispatcher).sleep(timeout);
            onTimeout();
        },
        work);
}

TimeoutCause runWithProgressTimeout(Dispatcher& dispatcher, const ProgressBounds& bounds,
                                    const std::function<uint64_t()>& progress,
                                    const std::function<void()>& onTimeout,
                                    const std::function<void()>& work,
                                    const std::function<uint64_t()>& arrivals) {
    using Common::SteadyTime;
    using std::chrono::nanoseconds;
    const nanoseconds silence = bounds.silence;
    const nanoseconds overall = bounds.overall;
    const nanoseconds floorWindow = bounds.floorWindow;
    const nanoseconds none{0};
    // The floor bound needs an arrivals counter, a positive byte floor and a positive window.
    const bool floorOn = arrivals && bounds.floorBytes > 0 && floorWindow > none;
    // With no bound at all, no watcher is spawned and the work runs bare.
    if (silence <= none && overall <= none && !floorOn) {
        work();
        return TimeoutCause::none;
    }
    const SteadyTime start = Common::steadyNow();
    const nanoseconds sample = std::clamp(silence / kSamplesPerSilence, kMinSample, kMaxSample);
    const nanoseconds floorSample =
        std::clamp(floorWindow / kSamplesPerSilence, kMinSample, kMaxSample);
    TimeoutCause cause = TimeoutCause::none;
    const bool fired = runWatched(
        dispatcher,
        [&] {
            // Progress is read before the first sleep, so movement during the first interval
            // already counts.
            uint64_t seen = silence > none ? progress() : 0;
            SteadyTime lastMoved = start;
            // The floor stays idle until the arrivals count leaves this baseline.
            const uint64_t arrivedAtStart = floorOn ? arrivals() : 0;
            // (when, arrivals) samples since the arrivals started, the oldest at or before a
            // window ago.
            std::deque<std::pair<SteadyTime, uint64_t>> arrived;
            for (;;) {
                const SteadyTime now = Common::steadyNow();
                // The next wake is the earliest of the overall deadline, the silence deadline and
                // the next sample; with only a floor it is one floor sample ahead.
                SteadyTime wake = SteadyTime::max();
                if (overall > none) {
                    wake = start + overall;
                }
                if (silence > none) {
                    wake = std::min({wake, lastMoved + silence, now + sample});
                }
                if (floorOn) {
                    wake = std::min(wake, now + floorSample);
                }
                Timer(dispatcher).sleep(wake - now);
                const SteadyTime woke = Common::steadyNow();
                // Overall is checked first, so it is the cause when several bounds are due at
                // once.
                if (overall > none && woke - start >= overall) {
                    cause = TimeoutCause::overall;
                    break;
                }
                if (silence > none) {
                    const uint64_t current = progress();
                    // Any change counts as movement; lastMoved takes the wake time, not the exact
                    // moment of change.
                    if (current != seen) {
                        seen = current;
                        lastMoved = woke;
                    } else if (woke - lastMoved >= silence) {
                        cause = TimeoutCause::silence;
                        break;
                    }
                }
                if (floorOn) {
                    const uint64_t count = arrivals();
                    // The first sample is recorded at the first wake that sees the count moved.
                    if (arrived.empty() && count == arrivedAtStart) {
                        continue;  // nothing has arrived yet: the silence bound's matter
                    }
                    arrived.emplace_back(woke, count);
                    // Keeps the front as the newest sample at least a window old: window 4 s,
                    // samples at 0 to 5 s, woke 5 s pops the 0 s sample and keeps 1 s.
                    while (arrived.size() > 1 && arrived[1].first <= woke - floorWindow) {
                        arrived.pop_front();
                    }
                    // Judged only once the front is a full window old: floor 1000, front count
                    // 5000, count 5800 gives 800, below the floor, so it fires.
                    if (arrived.front().first <= woke - floorWindow &&
                        count - arrived.front().second < bounds.floorBytes) {
                        cause = TimeoutCause::belowFloor;
                        break;
                    }
                }
            }
            onTimeout();
        },
        work);
    // cause counts only when the watcher ran to its end; otherwise none is returned.
    return fired ? cause : TimeoutCause::none;
}

}  // namespace System
