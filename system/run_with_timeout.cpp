#include "system/run_with_timeout.h"

#include <exception>

#include "system/interrupted_exception.h"
#include "system/spawn_group.h"
#include "system/timer.h"

namespace System {

bool runWithTimeout(Dispatcher& dispatcher, std::chrono::milliseconds timeout,
                    const std::function<void()>& onTimeout, const std::function<void()>& work) {
    bool timedOut = false;
    SpawnGroup watcher(dispatcher);
    watcher.spawn([&dispatcher, &timedOut, &onTimeout, timeout] {
        try {
            Timer(dispatcher).sleep(timeout);
        } catch (const InterruptedException&) {
            return;  // the work finished first
        }
        timedOut = true;
        onTimeout();
    });

    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    watcher.interrupt();
    watcher.wait();

    if (timedOut) {
        return true;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return false;
}

}  // namespace System
