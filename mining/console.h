#pragma once

// Console lines of the miner: time stamps, the two banners, the ready line, the status lines and
// the time-stamped error lines. The format functions are pure; the print functions write one
// complete line (or block) to the given stream and flush it. All functions are thread-safe as
// long as each stream is used by one thread at a time.

#include <cstdint>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pool/pool_messages.h"

namespace Mining {

// Local time as "%H:%M:%S" (no trailing blanks).
std::string formatTimeStamp(std::time_t when);
// The current local time as "%H:%M:%S".
std::string timeStamp();

struct PresignedBanner {
    std::string poolUrl;
    std::vector<std::string> backupUrls;  // one "backup" line each, after the "pool" line
    std::string worker;
    unsigned threads = 0;
    bool serial = false;
    unsigned prefetch = 0;
    std::string address;
    bool shortAccount = false;  // the address was accepted as a short H-I-A-C account
    bool nonTemporalStores = false;
};

struct LocalSignBanner {
    std::string worker;
    unsigned threads = 0;
    std::string address;
    std::string secretLine;  // secret file path followed by " (loaded)" or " (new: ...)"
};

std::string formatPresignedBanner(const PresignedBanner& banner);
std::string formatLocalSignBanner(const LocalSignBanner& banner);
void printPresignedBanner(std::ostream& out, const PresignedBanner& banner);
void printLocalSignBanner(std::ostream& out, const LocalSignBanner& banner);

// Per-thread rate range from two snapshots of the per-thread attempt counters taken `seconds`
// apart: "min-max" with one decimal, or "-" when the snapshots cannot be compared.
std::string perThreadRange(const std::vector<std::uint64_t>& before,
                           const std::vector<std::uint64_t>& after, double seconds);

// The ready line, once all local-sign workers have checked the known vector.
std::string formatReadyLine(const std::string& stamp, unsigned threads, int hugePages);
void printReadyLine(std::ostream& out, unsigned threads, int hugePages);

// Optional tail of the local-sign status line, printed with --diagnostic.
struct LocalSignDiagnostic {
    std::string perThreadRange;
    std::int64_t lastWorkMs = 0;
    std::uint64_t pendingShares = 0;
};

std::string formatLocalSignStatusLine(const std::string& stamp, double rate, std::int64_t height,
                                      std::uint64_t sharesAccepted,
                                      const std::optional<LocalSignDiagnostic>& diagnostic);
void printLocalSignStatusLine(std::ostream& out, double rate, std::int64_t height,
                              std::uint64_t sharesAccepted,
                              const std::optional<LocalSignDiagnostic>& diagnostic);

// Totals of the presigned run shown on its status line.
struct PresignedTotals {
    std::uint64_t attempts = 0;
    Tavrin::ShareTally shares;
    std::int64_t height = 0;
};

// Uptime as hours:minutes:seconds, each at least two digits wide.
std::string formatUptime(std::int64_t uptimeNs);
std::string formatPresignedStatusLine(const std::string& stamp, double rate, double tenMinuteRate,
                                      const PresignedTotals& totals, std::int64_t uptimeNs);

// Error and notice lines. The callers choose the stream (standard error for errors).
inline constexpr const char* kSharesBlockedMessage =
    "invio share bloccato per 30 s; uscita protetta per riavvio automatico";
inline constexpr const char* kMiningKeySwitchedMessage = "pool assigned a new mining key; switched";

// time stamp, two blanks, text, line feed.
std::string formatStampedLine(const std::string& stamp, const std::string& text);
// Writes the current time stamp, two blanks, the text and a line feed, then flushes.
void printStampedLine(std::ostream& out, const std::string& text);
// The same on `out`, or on standard error when `out` is null: the log a part was given, if any.
void printStampedLine(std::ostream* out, const std::string& text);
// "<message>; reconnecting in 2 s" (presigned run, before a new pipeline).
std::string presignedReconnectMessage(const std::string& message);
// "<message>; reconnecting" (local-sign work fetcher, every fifth consecutive failure).
std::string fetcherReconnectMessage(const std::string& message);

}  // namespace Mining
