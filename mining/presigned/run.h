#pragma once

#include <cstdint>
#include <string>

#include "monitoring/miner_monitor.h"
#include "pool/pool_connection.h"

namespace Mining {

// Settings of the presigned run, taken from the command line.
struct PresignedRunOptions {
    unsigned threads = 1;
    uint32_t batch = 512;          // records asked for in each work request
    uint32_t batches = 0;          // acknowledged batches before the run ends; 0 = no limit
    uint32_t prefetch = 2;         // work connections of the pipeline
    bool serial = false;           // one request at a time
    uint32_t statusInterval = 30;  // seconds between status lines
    bool diagnostic = false;       // per-batch and per-group lines on standard output
    // Told about the hashing threads, the job, the shares in flight and the answers; none when
    // null.
    Monitoring::MinerMonitor* monitor = nullptr;
};

// The presigned mining mode: the pool signs the work, the rig only hashes it. Runs on the calling
// thread with one hasher for the whole run and one work pipeline at a time, rebuilt 2 s after a
// failure (with a batch limit a failure ends the run by an exception instead). Returns the exit
// status (0) when stopSignalled is set or the batch limit is reached.
int runPresigned(const Tavrin::ConnectionFactory& factory, const std::string& address,
                 const std::string& worker, const PresignedRunOptions& options);

}  // namespace Mining
