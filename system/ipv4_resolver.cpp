#include "system/ipv4_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>
#include <stdexcept>

#include "system/interrupted_exception.h"

namespace System {

Ipv4Address Ipv4Resolver::resolve(const std::string& host) {
    if (dispatcher.takeInterrupted()) {
        throw InterruptedException();
    }

    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (result != 0) {
        throw std::runtime_error("Ipv4Resolver::resolve, getaddrinfo failed, result=" +
                                 std::to_string(result) + ", " + gai_strerror(result));
    }

    std::size_t count = 0;
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        ++count;
    }
    std::random_device device("default");
    std::mt19937 generator(device());
    std::size_t pick = std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
    addrinfo* chosen = list;
    while (pick-- > 0) {
        chosen = chosen->ai_next;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
    const uint32_t value = ntohl(address->sin_addr.s_addr);
    freeaddrinfo(list);
    return Ipv4Address(value);
}

}  // namespace System
