#pragma once

// The service manager's end of the notify protocol for tests: a datagram socket bound to a path
// in a private directory, whose messages ("READY=1", "STATUS=...") a test reads one by one.
// Point NOTIFY_SOCKET at path(). Not thread-safe; one reader.

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/temporary_directory.h"

namespace TestSupport {

class NotifySocket {
  public:
    // Throws std::runtime_error when the socket cannot be made or bound.
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return socketPath; }

    // The next message, or nothing when none came within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Reads messages until one equals `message` (or, when it ends with '=', starts with it) and
    // returns it; nothing when none came within `timeout`. Other messages are dropped.
    std::optional<std::string> receiveMatching(const std::string& message,
                                               std::chrono::milliseconds timeout);

  private:
    TemporaryDirectory directory{"qor-notify"};
    std::string socketPath;
    int descriptor = -1;
};

}  // namespace TestSupport
