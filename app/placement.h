#pragma once

// CPU placement report (--show-placement): where each hashing thread would run and how many
// CPUs the process may use. No thread is ever bound to a CPU, so group and preferred CPU are
// reported as undetermined (-1). Stateless; safe to call from any thread.

#include <sys/types.h>
#include <ostream>

namespace App {

// Number of CPUs in the affinity mask of process `pid` (0: the calling process), 0 when the
// mask cannot be read.
int allowedCpuCount(pid_t pid = 0);

// Writes the report for `threads` hashing threads with the given allowed CPU count.
void printPlacementReport(unsigned threads, int allowedCpus, std::ostream& out);
// Writes the report for `threads` hashing threads with the calling process's allowed CPU count.
void printPlacementReport(unsigned threads, std::ostream& out);

}  // namespace App
