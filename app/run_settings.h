#pragma once

// Each mining mode's settings, built once from the parsed command line: the run takes them
// whole and hands each part to the thread it is for. What only exists at run time (the monitor,
// the service notifier) is set by the caller.

#include <string>

#include "app/miner_options.h"
#include "mining/local_sign/run.h"
#include "mining/presigned/run.h"

namespace App {

// The local-sign run's settings; `minerSecret` (64 hex characters) and the banner's
// `secretLine` come from the miner secret file.
Mining::LocalSignSettings localSignSettings(const MinerOptions& options,
                                            const std::string& minerSecret,
                                            const std::string& secretLine);

// The presigned run's settings.
Mining::PresignedRunOptions presignedSettings(const MinerOptions& options);

}  // namespace App
