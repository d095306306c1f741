#pragma once

// The text of the exception an action throws, for tests that compare error messages. Header-only;
// thread-safe as far as the action is.

#include <stdexcept>
#include <string>
#include <utility>

namespace TestSupport {

// Runs `action` and returns the what() text of the `Error` it throws, or "" when it throws
// nothing. Any other exception passes through, so a failure of the wrong kind fails the test.
template <typename Error = std::runtime_error, typename Action>
std::string errorText(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

}  // namespace TestSupport
