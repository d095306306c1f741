#pragma once

// Keeps secrets out of the texts the monitoring endpoints show. The miner secret and a key seed
// travel as 64 hexadecimal characters and a full payout address is 100 or more letters and
// digits; a pool error text could echo any of them back. Every run of this many or more ASCII
// letters and digits is therefore replaced, whatever it is, so nothing secret needs to be known
// (or copied) here. Stateless; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace Monitoring {

inline constexpr std::size_t kRedactedRunLength = 32;
inline constexpr const char* kRedactedText = "[redacted]";

// `text` with every run of kRedactedRunLength or more ASCII letters and digits replaced by
// kRedactedText.
std::string redactLongRuns(std::string_view text);

}  // namespace Monitoring
