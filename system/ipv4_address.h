#pragma once

#include <cstdint>
#include <string>

namespace System {

// One IPv4 address in host byte order (the first dotted component in the most significant byte).
class Ipv4Address {
  public:
    explicit Ipv4Address(uint32_t value) : value(value) {}

    uint32_t getValue() const { return value; }
    std::string toDottedDecimal() const;
    bool operator==(const Ipv4Address& other) const = default;

  private:
    uint32_t value;
};

}  // namespace System
