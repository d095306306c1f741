/*
 * Reports thread placement without binding any thread: every thread is printed with the same fixed
 * undetermined group and CPU, and the CPU count comes from the process's affinity mask.
 */
#include "app/placement.h"

#include <sched.h>

#include <cstdint>
#include <map>

namespace App {

namespace {

// Fixed values on this platform: threads are left to the scheduler.
constexpr std::int32_t kUndeterminedGroup = -1;
constexpr int kUndeterminedCpu = -1;
constexpr int kUndeterminedGlobalCpu = -65;

}  // namespace

int allowedCpuCount(pid_t pid) {
    cpu_set_t mask;  // 128 bytes: room for 1024 CPUs
    static_assert(sizeof(mask) == 128);
    CPU_ZERO(&mask);
    // A failed read yields 0, which the report prints as its CPU count.
    if (sched_getaffinity(pid, sizeof(mask), &mask) != 0) {
        return 0;
    }
    return CPU_COUNT(&mask);
}

void printPlacementReport(unsigned threads, int allowedCpus, std::ostream& out) {
    // Every thread falls into kUndeterminedGroup, so the map holds one entry, or none when
    // `threads` is 0.
    std::map<std::int32_t, unsigned> threadsPerGroup;
    for (unsigned i = 0; i < threads; ++i) {
        ++threadsPerGroup[kUndeterminedGroup];
        out << "thread " << i << ": gruppo " << kUndeterminedGroup << ", CPU ideale "
            << kUndeterminedCpu << " (globale " << kUndeterminedGlobalCpu << ")\n";
    }
    out << "core fisici " << allowedCpus;
    for (const auto& [group, count] : threadsPerGroup) {
        out << " | gruppo " << group << ": " << count << " thread";
    }
    out << "\n" << std::flush;
}

void printPlacementReport(unsigned threads, std::ostream& out) {
    printPlacementReport(threads, allowedCpuCount(), out);
}

}  // namespace App
