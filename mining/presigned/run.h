#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/run_stop.h"
#include "mining/pool_roster.h"
#include "mining/thread_failures.h"
#include "monitoring/miner_monitor.h"
#include "system/service_notifier.h"

namespace Mining {

// Everything a presigned run needs, built once from the command line.
struct PresignedRunOptions {
    std::string address;  // the payout address and worker name of every work request
    std::string worker;
    PoolRosterSettings roster{};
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
    // Tests: fails a chosen pool thread where it starts (see ThreadFailures).
    ThreadFailures::FaultPoint threadFault{};
    // Told when the rig is ready, its status, each status-loop turn and the stop; none when null.
    System::ServiceNotifier* notifier = nullptr;
    // The clock of the run's time rules (the roster's, the status lines', the reconnect pause,
    // share ages and retry pauses); not owned. Tests hand in a ManualClock.
    const Common::Clock* clock = &Common::Clock::real();
    // The run's stop: requesting it ends the run (status 0). The run requests it too when it ends
    // by itself, so that its return probe and its requests see one stop.
    Common::StopSource stop{};
};

// The line for share bodies given up without an answer (past their age, or unanswered at the
// end of the run): "share bodies given up unanswered: N (R records, S shares)". Their shares are
// also counted as dropped shares.
std::string presignedGivenUpMessage(std::size_t bodies, uint64_t records, uint64_t shares);

// The presigned mining mode: the pool signs the work, the rig only hashes it. Runs on the calling
// thread with one hasher for the whole run and one work pipeline at a time, rebuilt 2 s after a
// failure (with a batch limit a failure ends the run by an exception instead). Returns the exit
// status: 0 when options.stop is requested or the batch limit is reached, 1 (with a line) on the
// unexpected failure of a pool thread (a pipeline thread, the return probe). A stop also ends the
// hash group in progress once the records being hashed are done: its batches are answered with the
// shares found among the records hashed.
// The pools come in the order they are preferred (the --pool first, then the backups): each
// pipeline works against the current pool; the rig moves to the next pool when the current one
// stops answering for the roster's outage limit or fails three pipelines in a row, and comes
// back to a preferred one that answers a return probe. Share bodies the pool did not answer are
// sent again, to the pool that handed out their batch, by its next pipeline.
int runPresigned(std::vector<RosterPool> pools, const PresignedRunOptions& options);

}  // namespace Mining
