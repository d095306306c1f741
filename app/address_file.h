#pragma once

// Reading the payout address file given with --address-file. Stateless; thread-safe.

#include <cstddef>
#include <string>

namespace App {

// Largest accepted file, white space and byte-order mark included.
inline constexpr std::size_t kMaxAddressFileBytes = 6100;

// Returns the file content without a leading UTF-8 byte-order mark and without trailing white
// space (leading white space is kept). Throws std::runtime_error "cannot open payout address
// file" or "address file too large".
std::string readPayoutAddressFile(const std::string& path);

}  // namespace App
