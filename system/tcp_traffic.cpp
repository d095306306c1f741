// Kept apart from the Asio code: <linux/tcp.h> has the byte counters of TCP_INFO but clashes
// with <netinet/tcp.h>, which Asio includes.
#include "system/tcp_traffic.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace System {

uint64_t tcpTrafficBytes(int socketDescriptor) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socketDescriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return 0;
    }
    // An older kernel fills less of the structure; without both counters nothing is known.
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        return 0;
    }
    return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

uint64_t tcpReceivedBytes(int socketDescriptor) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socketDescriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        return 0;
    }
    return info.tcpi_bytes_received;
}

}  // namespace System
