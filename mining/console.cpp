/*
 * Builds every console text of the miner as strings and writes it to streams. Each print function
 * takes the current time stamp, hands it to the matching pure format function and writes the
 * result in one insertion followed by a flush, which keeps the text itself independent of the
 * clock. Numbers are rendered through a fixed-decimal helper and a zero-padded two-digit helper.
 */
#include "mining/console.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "common/payout_address.h"

namespace Mining {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosecondsPerHour = 3'600'000'000'000;

// Renders exactly `decimals` digits after the point, e.g. fixed(1234.56, 1) gives "1234.6" and
// fixed(1234.56, 0) gives "1235".
std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// Pads to at least two characters with leading zeros: 5 gives "05", while 123 stays "123".
std::string twoDigits(std::int64_t value) {
    std::ostringstream text;
    text << std::setw(2) << std::setfill('0') << value;
    return text.str();
}

}  // namespace

std::string formatTimeStamp(std::time_t when) {
    std::tm local{};
    // localtime_r writes into a caller-owned struct, so several threads may stamp at once; a time
    // it cannot convert yields the placeholder.
    if (localtime_r(&when, &local) == nullptr) {
        return "??:??:??";
    }
    char text[16];
    // strftime returns the number of characters written (8 for "HH:MM:SS"), and that count bounds
    // the string so no trailing bytes of the buffer are copied.
    std::size_t length = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return std::string(text, length);
}

std::string timeStamp() {
    return formatTimeStamp(std::time(nullptr));
}

std::string formatPresignedBanner(const PresignedBanner& banner) {
    std::ostringstream text;
    text << "\nVELTRANE CPU MINER  r13\n"
         << "algorithm : VeltranePower | consensus self-test passed\n"
         << "pool      : " << banner.poolUrl << "\n";
    for (const std::string& backup : banner.backupUrls) {
        text << "backup    : " << backup << "\n";
    }
    text << "rig       : " << banner.worker << " | " << banner.threads << " CPU threads\n"
         << "prefetch  : " << (banner.serial ? 1u : banner.prefetch) << " work connections\n"
         << "payout    : "
         << (banner.shortAccount ? banner.address : Common::displayPayoutAddress(banner.address))
         << "\n"
         << "memory    : " << (banner.nonTemporalStores ? "non-temporal stores" : "standard stores")
         << "\n"
         << "\nConnecting to the pool...\n";
    return text.str();
}

std::string formatLocalSignBanner(const LocalSignBanner& banner) {
    std::ostringstream text;
    text << "\nVELTRANE CPU MINER  v 5.0.0\n"
         << "rig       : " << banner.worker << " | " << banner.threads << " CPU threads\n"
         << "payout    ";
    // Unlike the presigned banner, the choice here rests only on the address length against the
    // short-account limit.
    if (banner.address.size() <= Common::kShortAccountMaxLength) {
        text << "short addr: " << banner.address << "\n";
    } else {
        text << "large addr: " << Common::displayPayoutAddress(banner.address) << "\n";
    }
    text << "secret    : " << banner.secretLine << "\n"
         << "\nMining...\n";
    return text.str();
}

void printPresignedBanner(std::ostream& out, const PresignedBanner& banner) {
    out << formatPresignedBanner(banner) << std::flush;
}

void printLocalSignBanner(std::ostream& out, const LocalSignBanner& banner) {
    out << formatLocalSignBanner(banner) << std::flush;
}

std::string perThreadRange(const std::vector<std::uint64_t>& before,
                           const std::vector<std::uint64_t>& after, double seconds) {
    // Returns "-" for snapshots of different sizes, for no threads, or for a non-positive or NaN
    // interval, since the negated comparison also catches NaN.
    if (before.size() != after.size() || before.empty() || !(seconds > 0.0)) {
        return "-";
    }
    // Example: before {100, 200} and after {400, 800}, taken 2 s apart, give differences 300 and
    // 600 and so "150.0-300.0".
    std::uint64_t smallest = after[0] - before[0];
    std::uint64_t largest = smallest;
    for (std::size_t i = 1; i < before.size(); ++i) {
        std::uint64_t difference = after[i] - before[i];
        smallest = std::min(smallest, difference);
        largest = std::max(largest, difference);
    }
    return fixed(static_cast<double>(smallest) / seconds, 1) + "-" +
           fixed(static_cast<double>(largest) / seconds, 1);
}

std::string formatReadyLine(const std::string& stamp, unsigned threads, int hugePages) {
    std::ostringstream text;
    text << stamp << "  " << threads << " thread pronti, vettore noto verificato su ciascuno"
         << " (pagine grandi: " << hugePages << ")\n";
    return text.str();
}

void printReadyLine(std::ostream& out, unsigned threads, int hugePages) {
    out << formatReadyLine(timeStamp(), threads, hugePages) << std::flush;
}

std::string formatLocalSignStatusLine(const std::string& stamp, double rate, std::int64_t height,
                                      std::uint64_t sharesAccepted,
                                      const std::optional<LocalSignDiagnostic>& diagnostic) {
    std::ostringstream text;
    // The total rate is rounded to a whole number here, while the presigned status line keeps one
    // decimal.
    text << stamp << "  " << fixed(rate, 0) << " H/s   height " << height << "   shares "
         << sharesAccepted << " accepted";
    // The bracketed tail appears only when a diagnostic is given.
    if (diagnostic) {
        text << "   [per thread " << diagnostic->perThreadRange << " H/s | /work "
             << diagnostic->lastWorkMs << " ms | share in coda " << diagnostic->pendingShares
             << "]";
    }
    text << "\n";
    return text.str();
}

void printLocalSignStatusLine(std::ostream& out, double rate, std::int64_t height,
                              std::uint64_t sharesAccepted,
                              const std::optional<LocalSignDiagnostic>& diagnostic) {
    out << formatLocalSignStatusLine(timeStamp(), rate, height, sharesAccepted, diagnostic)
        << std::flush;
}

std::string formatUptime(std::int64_t uptimeNs) {
    // Hours are not wrapped at a day: 90,061 s of uptime gives hours 25, minutes 1501 % 60 = 1 and
    // seconds 1, shown as "25:01:01".
    std::int64_t hours = uptimeNs / kNanosecondsPerHour;
    std::int64_t wholeSeconds = uptimeNs / kNanosecondsPerSecond;
    std::int64_t minutes = (wholeSeconds / 60) % 60;
    std::int64_t seconds = wholeSeconds % 60;
    return twoDigits(hours) + ":" + twoDigits(minutes) + ":" + twoDigits(seconds);
}

std::string formatPresignedStatusLine(const std::string& stamp, double rate, double tenMinuteRate,
                                      const PresignedTotals& totals, std::int64_t uptimeNs) {
    std::ostringstream text;
    text << stamp << "  " << fixed(rate, 1) << " H/s (10 min avg " << fixed(tenMinuteRate, 1)
         << " H/s)"
         << "   attempts " << totals.attempts << "   shares " << totals.shares.accepted
         << " accepted / " << totals.shares.rejected << " rejected / " << totals.shares.stale
         << " stale"
         << "   |   height " << totals.height << "   uptime " << formatUptime(uptimeNs) << "\n";
    return text.str();
}

std::string formatStampedLine(const std::string& stamp, const std::string& text) {
    return stamp + "  " + text + "\n";
}

void printStampedLine(std::ostream& out, const std::string& text) {
    out << formatStampedLine(timeStamp(), text) << std::flush;
}

void printStampedLine(std::ostream* out, const std::string& text) {
    // A null stream falls back to standard error, so a caller without a log of its own still gets
    // the line.
    printStampedLine(out != nullptr ? *out : std::cerr, text);
}

std::string presignedReconnectMessage(const std::string& message) {
    return message + "; reconnecting in 2 s";
}

std::string fetcherReconnectMessage(const std::string& message) {
    return message + "; reconnecting";
}

}  // namespace Mining
