#pragma once

#include <exception>

namespace System {

// Thrown by a waiting call when its context has been interrupted or its operation was cancelled.
class InterruptedException : public std::exception {
  public:
    const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace System
