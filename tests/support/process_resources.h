#pragma once

// What this process holds of the system, read from /proc/self: how a test or a load run sees
// that repeated work leaks no descriptors and no memory. Safe to call from any thread.

#include <cstddef>

namespace TestSupport {

// Open file descriptors, the one that reads the count included.
std::size_t openDescriptorCount();

// Resident memory in KiB.
long residentKiB();

}  // namespace TestSupport
