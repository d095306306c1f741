#pragma once

#include <cstdint>

namespace System {

// Bytes of a TCP socket's stream that the peer acknowledged plus bytes received from it, as
// the kernel counts them (TCP_INFO): it grows while data moves in either direction, whatever
// layer (TLS records included) carries it. 0 when the kernel cannot tell. Thread-safe.
uint64_t tcpTrafficBytes(int socketDescriptor);
// Bytes received from the peer alone (TCP_INFO); 0 when the kernel cannot tell. Thread-safe.
uint64_t tcpReceivedBytes(int socketDescriptor);

}  // namespace System
