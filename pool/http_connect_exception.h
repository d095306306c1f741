#pragma once

#include <stdexcept>
#include <string>

namespace Tavrin {

// The HTTP client could not set up its TLS context or could not open a connection.
class ConnectException : public std::runtime_error {
  public:
    explicit ConnectException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Tavrin
