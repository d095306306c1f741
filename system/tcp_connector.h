#pragma once

#include <cstdint>

#include "system/dispatcher.h"
#include "system/ipv4_address.h"
#include "system/tcp_connection.h"

namespace System {

// Opens outgoing TCP connections on a dispatcher. The wait has no time limit of its own (the
// system's connect time-out applies); interrupting the context abandons it.
// Not thread-safe: used only by the dispatcher's thread.
class TcpConnector {
  public:
    explicit TcpConnector(Dispatcher& dispatcher) : dispatcher(dispatcher) {}

    TcpConnection connect(const Ipv4Address& address, uint16_t port);

  private:
    Dispatcher& dispatcher;
};

}  // namespace System
