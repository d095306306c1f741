/*
 * Turns an exception that leaves a pool thread into one "<thread> thread failed: <what>" line,
 * keeping only the first such line under failuresMutex. guard runs the fault point and then the
 * body, and catches everything. record builds the line and hands it back as an exception.
 */
#include "mining/thread_failures.h"

#include <utility>

namespace Mining {

namespace {

// A non-standard exception has no message, so it gets a fixed text.
std::string failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

PoolThreadFailure::PoolThreadFailure(const std::string& thread, const std::exception_ptr& failure)
    : std::runtime_error(thread + " thread failed: " + failureText(failure)) {}

ThreadFailures::ThreadFailures(FaultPoint faultPoint) : injected(std::move(faultPoint)) {}

void ThreadFailures::guard(const std::string& thread, const std::function<void()>& body) noexcept {
    try {
        faultPoint(thread);
        body();
    } catch (...) {
        try {
            record(thread, std::current_exception());
        } catch (...) {
            // Not even the line could be made (no memory): the run still has to end.
            Common::MutexLock lock(failuresMutex);
            if (!first) {
                first = "a pool thread failed";  // short enough to need no allocation
            }
        }
    }
}

void ThreadFailures::faultPoint(const std::string& thread) const {
    if (injected) {
        injected(thread);
    }
}

std::exception_ptr ThreadFailures::record(const std::string& thread,
                                          const std::exception_ptr& failure) {
    // The line is built before the lock is taken, so the mutex is not held during the string work.
    const PoolThreadFailure line(thread, failure);
    {
        Common::MutexLock lock(failuresMutex);
        if (!first) {
            first = line.what();
        }
    }
    return std::make_exception_ptr(line);
}

std::optional<std::string> ThreadFailures::failure() const {
    Common::MutexLock lock(failuresMutex);
    return first;
}

}  // namespace Mining
