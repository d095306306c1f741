#include "system/ipv4_resolver.h"

#include <netdb.h>

#include <random>
#include <stdexcept>

#include "system/interrupted_exception.h"

namespace System {

Ipv4Address Ipv4Resolver::resolve(const std::string& host) {
    if (dispatcher.takeInterrupted()) {
        throw InterruptedException();
    }
    // A literal needs no name server, so it needs no thread either.
    NameLookupResult found = lookUpIpv4(host, AI_NUMERICHOST);
    if (found.code != 0) {
        found = lookups->wait(dispatcher, host);
    }
    if (found.code == EAI_NONAME || found.code == EAI_ADDRFAMILY) {
        // The user's own words: the name is not known (or has no IPv4 address).
        throw std::runtime_error("name " + host + " not found (no IPv4 address known for it)");
    }
    if (found.code != 0) {
        throw std::runtime_error("name lookup of " + host + " failed: " + gai_strerror(found.code));
    }

    std::random_device device("default");
    std::mt19937 generator(device());
    const std::size_t pick =
        std::uniform_int_distribution<std::size_t>(0, found.addresses.size() - 1)(generator);
    return Ipv4Address(found.addresses[pick]);
}

}  // namespace System
