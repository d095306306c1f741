#pragma once

// A test that drives a manual clock may wait for something that never comes (a wake that a
// fault lost); its wait then never reaches its deadline, since only the test moves the clock.
// The guard moves the clock a century ahead once the test has run for `patience` of real time,
// so such a wait ends on its deadline and the test fails instead of hanging. Header-only.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/clock.h"

namespace TestSupport {

class ManualClockGuard {
  public:
    explicit ManualClockGuard(Common::ManualClock& clock,
                              std::chrono::milliseconds patience = std::chrono::minutes(2))
        : watcher([this, &clock, patience] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!finished.wait_for(lock, patience, [this] { return done; })) {
                  clock.advance(std::chrono::hours(24 * 365 * 100));
              }
          }) {}
    ~ManualClockGuard() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_all();
        watcher.join();
    }
    ManualClockGuard(const ManualClockGuard&) = delete;
    ManualClockGuard& operator=(const ManualClockGuard&) = delete;

  private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watcher;  // last: starts once the members it reads exist
};

}  // namespace TestSupport
