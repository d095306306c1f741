#include "system/run_with_timeout.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "common/steady_clock.h"
#include "system/interrupted_exception.h"
#include "system/spawn_group.h"
#include "system/timer.h"

namespace System {

namespace {

// Samples per silence bound: the silence is noticed at most an eighth of it late.
constexpr int64_t kSamplesPerSilence = 8;
constexpr int64_t kMinSampleNs = 5'000'000;
constexpr int64_t kMaxSampleNs = 1'000'000'000;

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Common::steadyNow().time_since_epoch())
        .count();
}

// Runs `work` while `watch` runs on a spawned context; `watch` returns normally only when it
// fired (it has then called its action), and is interrupted when the work ends first.
bool runWatched(Dispatcher& dispatcher, const std::function<void()>& watch,
                const std::function<void()>& work) {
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

    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    watcher.interrupt();
    watcher.wait();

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
                                    const std::function<void()>& work) {
    const int64_t silenceNs = std::chrono::nanoseconds(bounds.silence).count();
    const int64_t overallNs = std::chrono::nanoseconds(bounds.overall).count();
    if (silenceNs <= 0 && overallNs <= 0) {
        work();
        return TimeoutCause::none;
    }
    const int64_t start = steadyNowNs();
    const int64_t sampleNs = std::clamp(silenceNs / kSamplesPerSilence, kMinSampleNs, kMaxSampleNs);
    TimeoutCause cause = TimeoutCause::none;
    const bool fired = runWatched(
        dispatcher,
        [&] {
            uint64_t seen = silenceNs > 0 ? progress() : 0;
            int64_t lastMoved = start;
            for (;;) {
                const int64_t now = steadyNowNs();
                int64_t wake = std::numeric_limits<int64_t>::max();
                if (overallNs > 0) {
                    wake = start + overallNs;
                }
                if (silenceNs > 0) {
                    wake = std::min({wake, lastMoved + silenceNs, now + sampleNs});
                }
                Timer(dispatcher).sleep(std::chrono::nanoseconds(wake - now));
                const int64_t woke = steadyNowNs();
                if (overallNs > 0 && woke - start >= overallNs) {
                    cause = TimeoutCause::overall;
                    break;
                }
                if (silenceNs > 0) {
                    const uint64_t current = progress();
                    if (current != seen) {
                        seen = current;
                        lastMoved = woke;
                    } else if (woke - lastMoved >= silenceNs) {
                        cause = TimeoutCause::silence;
                        break;
                    }
                }
            }
            onTimeout();
        },
        work);
    return fired ? cause : TimeoutCause::none;
}

}  // namespace System
