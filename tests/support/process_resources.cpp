/*
 * Measures this process from /proc/self: counts the entries in its fd directory and converts the
 * resident page count from statm to KiB.
 */
#include "tests/support/process_resources.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace TestSupport {

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long sizePages = 0;
    long residentPages = 0;
    statm >> sizePages >> residentPages;
    // statm's second field is resident pages; with 4096-byte pages, 1000 pages give 1000 * 4 =
    // 4000 KiB.
    return residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace TestSupport
