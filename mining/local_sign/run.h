#pragma once

// The local-sign run: the default mining mode. It wires the LocalSignEngine, three share
// submitters and the work fetcher together, runs the status loop on the calling thread and
// shuts everything down in a fixed order. Called once, from the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/run_stop.h"
#include "mining/local_sign/share_submitter.h"
#include "mining/local_sign/work_fetcher.h"
#include "mining/pool_roster.h"
#include "mining/thread_failures.h"
#include "monitoring/miner_monitor.h"
#include "system/service_notifier.h"

namespace Mining {

inline constexpr unsigned kShareSubmitterThreads = 3;
inline constexpr std::chrono::milliseconds kStatusLoopStep{200};
// --batches counts blocks of this many attempts in local-sign mode.
inline constexpr std::uint64_t kAttemptsPerBatch = 512;
// More pending shares than this, and no batch taken for kSharesBlockedAfter or longer, end the
// run with kSharesBlockedExitStatus so that a supervisor can restart the rig.
inline constexpr std::uint64_t kSharesBlockedPending = 255;
inline constexpr std::chrono::seconds kSharesBlockedAfter{30};
inline constexpr int kSharesBlockedExitStatus = 75;

// The blocked-sending rule: share sending counts as blocked once more than `pending` shares
// wait and no submitter has taken a batch for `after` or longer.
struct SharesBlockedRule {
    std::uint64_t pending = kSharesBlockedPending;
    std::chrono::nanoseconds after = kSharesBlockedAfter;
};

// The failover line's reason when blocked sending moves the rig to a backup pool:
// "share sending blocked for 30 s" (milliseconds below a second).
std::string sharesBlockedFailoverReason(std::chrono::nanoseconds blockedFor);

// Whether `pendingShares` waiting and `sinceLastTake` without a batch taken mean blocked sending.
bool sharesBlocked(const SharesBlockedRule& rule, std::uint64_t pendingShares,
                   std::chrono::nanoseconds sinceLastTake);

// Everything a local-sign run needs, built once from the command line; the run hands each part
// to the thread it is for.
struct LocalSignSettings {
    // The address, worker, nonce range and miner secret of every work request; the banner shows
    // the address and the worker.
    WorkFetcherSettings fetcher{};
    ShareSubmitterSettings shares{};
    PoolRosterSettings roster{};
    unsigned threads = 1;
    unsigned statusInterval = 30;  // seconds between status lines
    std::uint64_t batches = 0;     // stop after batches * 512 attempts; 0: no limit
    bool diagnostic = false;
    std::string secretLine;  // shown on the banner's "secret" line
    SharesBlockedRule sharesBlocked{};
    // Called on the run's thread when share sending stays blocked with no pool left to try,
    // after the line: the miner ends the process there (threads blocked on a dead pool could not
    // be joined). Empty, or when it returns, the run stops as usual and returns
    // kSharesBlockedExitStatus.
    std::function<void()> onSharesBlocked{};
    // The run's stop: requesting it ends the run (status 0). The run requests it too when it ends
    // by itself, so every thread and request of the run sees one stop.
    Common::StopSource stop{};
    // Told about the hashing threads, the job, the queue and the shares; none when null.
    Monitoring::MinerMonitor* monitor = nullptr;
    // Tests: fails a chosen pool thread where it starts (see ThreadFailures).
    ThreadFailures::FaultPoint threadFault{};
    // Told when the rig is ready, its status, each status-loop turn and the stop; none when null.
    System::ServiceNotifier* notifier = nullptr;
};

// Mines over pools in the order they are preferred (the --pool first, then the backups): the
// rig mines the first that answers, moves to the next when the current one stops answering for
// the roster's outage limit or its share sending is blocked, and comes back to a preferred one
// that answers a return probe again. Each share goes to the pool that issued its job.
// Runs until settings.stop is requested (0), the --batches limit (0), an engine failure or the
// unexpected failure of a pool thread (the fetcher, a submitter, the return probe) (1, with a
// line), or share sending stays blocked (75, after settings.onSharesBlocked). Other errors leave
// by an exception after everything is stopped. The stop is bounded: a "/work" in progress is cut
// at once, queued shares get one last attempt until the share settings' stop deadline.
int runLocalSign(std::vector<RosterPool> pools, const LocalSignSettings& settings);

// The miner secret file to use: `secretFile` when given, else "miner-secret.key" beside the
// running executable ("cannot locate the miner executable" when that cannot be found).
std::string localSignSecretPath(const std::string& secretFile);

// The banner's secret line: the path and " (loaded)" or the note for a new file.
std::string localSignSecretLine(const std::string& path, bool created);

}  // namespace Mining
