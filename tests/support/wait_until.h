#pragma once

// Polls a condition every few milliseconds until it holds or a time limit passes, so that tests
// wait for what they expect without fixed sleeps. Header-only; thread-safe as far as the
// condition is.

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// True as soon as `condition` holds; false once `timeoutMs` passed without it holding.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace TestSupport
