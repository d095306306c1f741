#pragma once

// Turns the process-wide stop flag (set by the signal handler, which can do nothing else) into
// the run's stop: a thread of its own looks at the flag every `poll` and requests the run's stop
// once it is set. Ends its thread on destruction, whether the flag was seen or not.

#include <atomic>
#include <chrono>
#include <thread>

#include "common/run_stop.h"

namespace App {

class SignalStopFeed {
  public:
    static constexpr std::chrono::milliseconds kPoll{50};

    // `flag` is not owned and must outlive the feed; `runStop` shares the run's stop.
    SignalStopFeed(const std::atomic<int>& flag, Common::StopSource runStop,
                   std::chrono::milliseconds poll = kPoll);
    SignalStopFeed(const SignalStopFeed&) = delete;
    SignalStopFeed& operator=(const SignalStopFeed&) = delete;

  private:
    std::jthread watcher;  // joined (after its own stop) on destruction
};

}  // namespace App
