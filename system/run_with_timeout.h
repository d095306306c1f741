#pragma once

#include <chrono>
#include <functional>

#include "system/dispatcher.h"

namespace System {

// Runs `work` in the current context while a watcher spawned on the dispatcher sleeps for
// `timeout`. If the watcher wakes first it calls `onTimeout`, which must make the work's pending
// wait end (for instance by closing its socket). Returns true when the time-out fired; whatever
// the work threw is then dropped. Otherwise rethrows the work's exception, or returns false.
bool runWithTimeout(Dispatcher& dispatcher, std::chrono::milliseconds timeout,
                    const std::function<void()>& onTimeout, const std::function<void()>& work);

}  // namespace System
