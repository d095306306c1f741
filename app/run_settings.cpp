#include "app/run_settings.h"

#include <cstdlib>

namespace App {

Mining::LocalSignSettings localSignSettings(const MinerOptions& options,
                                            const std::string& minerSecret,
                                            const std::string& secretLine) {
    Mining::LocalSignSettings settings;
    settings.fetcher.address = options.address;
    settings.fetcher.worker = options.worker;
    settings.fetcher.range = options.range;
    settings.fetcher.minerSecret = minerSecret;
    settings.threads = options.threads;
    settings.statusInterval = options.statusInterval;
    settings.batches = options.batches;
    settings.diagnostic = options.diagnostic;
    settings.secretLine = secretLine;
    // Blocked share sending ends the process at once: threads blocked on a dead pool could not
    // be joined anyway, and the supervisor restarts the rig on this status.
    settings.onSharesBlocked = [] { std::_Exit(Mining::kSharesBlockedExitStatus); };
    return settings;
}

Mining::PresignedRunOptions presignedSettings(const MinerOptions& options) {
    Mining::PresignedRunOptions settings;
    settings.address = options.address;
    settings.worker = options.worker;
    settings.threads = options.threads;
    settings.batch = options.batch;
    settings.batches = options.batches;
    settings.prefetch = options.prefetch;
    settings.serial = options.serial;
    settings.statusInterval = options.statusInterval;
    settings.diagnostic = options.diagnostic;
    return settings;
}

}  // namespace App
