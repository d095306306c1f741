#pragma once

#include <atomic>
#include <cstddef>

namespace Pow {

// The calling thread's scratch region for yespower: mapped on first use, kept between hashes,
// grown only when a larger need arrives, unmapped by releaseHashMemory or at thread end.
// Thread-local, so it needs no lock.

constexpr std::size_t kHugePageSize = 2u << 20;
constexpr std::size_t kHugePageThreshold = 12u << 20;  // huge pages from 12 MiB up

// Returns the start of at least `need` usable bytes (64-byte aligned), or nullptr with errno set.
unsigned char* acquireHashRegion(std::size_t need);

// Unmaps the calling thread's region. Returns 0 (also when nothing is mapped), or -1 when the
// unmapping fails, leaving the region as it was.
int releaseHashMemory();

// Number of threads whose region got 2 MiB huge pages since the count was last restarted, each
// counted once whether or not it still holds them: after a run's workers have ended it still
// says how many of them hashed in huge pages.
extern std::atomic<int> hugePageThreads;
// Starts that count again from 0. Called on the main thread after its own hashing (the start-up
// self-test) and before a run or benchmark starts its hashing threads.
void restartHugePageCount();

// `need` rounded up to whole 2 MiB huge pages, or 0 when the rounding would overflow.
std::size_t roundUpToHugePages(std::size_t need);

// The calling thread's region as it is now (all zero when nothing is mapped).
struct HashRegionInfo {
    std::size_t mappedSize;  // bytes mapped
    std::size_t usableSize;  // bytes usable by a hash
    bool hugePages;          // mapped with 2 MiB huge pages
};
HashRegionInfo currentHashRegion();

}  // namespace Pow
