/*
 * Runs a jthread that checks the signal flag every `poll` and, once the flag is non-zero, requests
 * the run's stop and ends; the thread also ends when the run is stopped some other way.
 */
#include "app/signal_stop_feed.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace App {

SignalStopFeed::SignalStopFeed(const std::atomic<int>& flag, Common::StopSource runStop,
                               std::chrono::milliseconds poll)
    : watcher([&flag, runStop = std::move(runStop), poll](std::stop_token ended) mutable {
          std::mutex mutex;
          std::condition_variable_any endedOrPolled;
          std::unique_lock<std::mutex> lock(mutex);
          while (!runStop.stopRequested()) {
              if (flag.load() != 0) {
                  runStop.requestStop();
                  return;
              }
              // The destructor's stop ends the wait at once.
              endedOrPolled.wait_for(lock, ended, poll, [] { return false; });
              // The jthread's own stop ends the feed here without requesting the run's stop.
              if (ended.stop_requested()) {
                  return;
              }
          }
      }) {}

}  // namespace App
