#pragma once

#include <array>

namespace Crypto {

// A 32-byte proof-of-work result.
using Hash = std::array<unsigned char, 32>;

}  // namespace Crypto
