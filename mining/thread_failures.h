#pragma once

// The unexpected failures of a run's pool threads (the work fetcher, the share submitters, the
// return probe, the presigned pipeline threads): an exception no pool caused (a broken lock, no
// memory, a fault of the miner itself) that no retry can mend. Such a thread must not end
// silently and leave the rig hashing work it can no longer send or renew: its failure is kept
// here, and the run's own thread ends the run on it with one line and status 1, as it does for
// a failed hashing thread. Safe for concurrent use.

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/thread_annotations.h"

namespace Mining {

// The line of a pool thread's unexpected failure: "<thread> thread failed: <what>".
class PoolThreadFailure : public std::runtime_error {
  public:
    PoolThreadFailure(const std::string& thread, const std::exception_ptr& failure);
};

class ThreadFailures {
  public:
    // Called with the thread's name where each guarded thread starts; what it throws is that
    // thread's failure. Tests set it to fail a chosen thread; runs leave it empty.
    using FaultPoint = std::function<void(const std::string& thread)>;

    explicit ThreadFailures(FaultPoint faultPoint = {});

    // Runs a thread's body: an exception that leaves it is kept and the thread ends.
    void guard(const std::string& thread, const std::function<void()>& body) noexcept
        EXCLUDES(failuresMutex);

    // Calls the fault point for `thread` (for threads that catch their own failures).
    void faultPoint(const std::string& thread) const;

    // Keeps `failure` of `thread` unless an earlier failure is kept; returns it as a
    // PoolThreadFailure for the caller's own error path.
    std::exception_ptr record(const std::string& thread, const std::exception_ptr& failure)
        EXCLUDES(failuresMutex);

    // The line of the first failure, if any thread failed.
    std::optional<std::string> failure() const EXCLUDES(failuresMutex);

  private:
    const FaultPoint injected;
    mutable Common::Mutex failuresMutex;
    std::optional<std::string> first GUARDED_BY(failuresMutex);
};

}  // namespace Mining
