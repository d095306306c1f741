/*
 * Formats an Ipv4Address as dotted decimal, most significant byte first: 0x7F000001 gives
 * 127.0.0.1.
 */
#include "system/ipv4_address.h"

namespace System {

std::string Ipv4Address::toDottedDecimal() const {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xff) + "." +
           std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
}

}  // namespace System
