#pragma once

#include <string>

#include "system/dispatcher.h"
#include "system/ipv4_address.h"

namespace System {

// Resolves a host name to one of its IPv4 addresses, picked at random so that repeated
// connections spread over them. The lookup blocks the thread (other contexts of the
// dispatcher do not run meanwhile). Not thread-safe: used only by the dispatcher's thread.
class Ipv4Resolver {
  public:
    explicit Ipv4Resolver(Dispatcher& dispatcher) : dispatcher(dispatcher) {}

    Ipv4Address resolve(const std::string& host);

  private:
    Dispatcher& dispatcher;
};

}  // namespace System
