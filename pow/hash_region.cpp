#include "pow/hash_region.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

namespace Pow {

std::atomic<int> hugePageThreads{0};

namespace {

// The count of hugePageThreads runs in epochs: a thread is counted once per epoch, the first
// time its region gets huge pages in it, and stays counted when it releases the region or ends.
std::atomic<std::uint64_t> hugePageEpoch{1};
thread_local std::uint64_t countedInEpoch = 0;

void countHugePageThread() {
    const std::uint64_t epoch = hugePageEpoch.load();
    if (countedInEpoch != epoch) {
        countedInEpoch = epoch;
        hugePageThreads.fetch_add(1);
    }
}

struct HashRegion {
    unsigned char* base = nullptr;
    unsigned char* aligned = nullptr;  // equal to base: mmap returns page-aligned memory
    std::size_t baseSize = 0;
    std::size_t alignedSize = 0;
    bool hugePages = false;
    bool initialised = false;

    void setEmpty() {
        base = nullptr;
        aligned = nullptr;
        baseSize = 0;
        alignedSize = 0;
        hugePages = false;
    }

    int release() {
        if (base != nullptr) {
            if (munmap(base, baseSize) != 0) {
                return -1;
            }
        }
        setEmpty();
        initialised = false;
        return 0;
    }

    // The region is unmapped when its thread ends, even if the thread forgot to release it.
    ~HashRegion() { release(); }
};

thread_local HashRegion region;

}  // namespace

std::size_t roundUpToHugePages(std::size_t need) {
    if (need > SIZE_MAX - (kHugePageSize - 1)) {
        return 0;
    }
    return (need + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
}

unsigned char* acquireHashRegion(std::size_t need) {
    if (!region.initialised) {
        region.setEmpty();
        region.initialised = true;
    }
    if (region.alignedSize >= need) {
        return region.aligned;
    }
    if (region.base != nullptr) {
        if (munmap(region.base, region.baseSize) != 0) {
            return nullptr;
        }
    }
    region.setEmpty();

    void* mapped = MAP_FAILED;
    std::size_t size = 0;
    bool huge = false;
    const std::size_t hugeSize = roundUpToHugePages(need);
    if (need >= kHugePageThreshold && hugeSize != 0) {
        mapped = mmap(nullptr, hugeSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
        size = hugeSize;
        huge = mapped != MAP_FAILED;
    }
    if (mapped == MAP_FAILED) {  // huge pages unavailable: ordinary pages, silently
        mapped = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        size = need;
    }
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    region.base = static_cast<unsigned char*>(mapped);
    region.aligned = region.base;
    region.baseSize = size;
    region.alignedSize = need;
    region.hugePages = huge;
    if (huge) {
        countHugePageThread();
    }
    return region.aligned;
}

void restartHugePageCount() {
    hugePageEpoch.fetch_add(1);
    hugePageThreads.store(0);
}

int releaseHashMemory() {
    return region.release();
}

HashRegionInfo currentHashRegion() {
    return HashRegionInfo{region.baseSize, region.alignedSize, region.hugePages};
}

}  // namespace Pow
