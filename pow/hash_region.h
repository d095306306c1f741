#pragma once

#include <cstddef>

// The calling thread's scratch region for yespower: mapped on first use, kept between hashes,
// grown only when a larger need arrives, unmapped by releaseHashMemory or at thread end.
// Thread-local, so it needs no lock.

constexpr std::size_t kHugePageSize = 2u << 20;
constexpr std::size_t kHugePageThreshold = 12u << 20;  // huge pages from 12 MiB up

// Returns the start of at least `need` usable bytes (64-byte aligned), or nullptr with errno set.
unsigned char* acquireHashRegion(std::size_t need);
