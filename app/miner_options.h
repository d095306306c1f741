#pragma once

// The parsed command line of the miner and its parser. Plain data; parsing has no side
// effects beyond reading the online processor count for the thread default and "auto".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace App {

struct MinerOptions {
    bool selfTest = false;
    bool benchmark = false;
    bool benchmarkHash = false;
    uint32_t benchmarkSeconds = 20;
    bool showPlacement = false;
    bool serial = false;
    bool localSign = true;  // --presigned clears it, --local-sign sets it again
    uint32_t range = 65536;
    bool diagnostic = false;
    bool noStream = false;
    uint32_t statusInterval = 30;  // seconds
    std::string poolUrl;
    std::vector<std::string> backupPoolUrls;  // --backup-pool, in the order given
    std::string addressFile;
    std::string address;  // replaced by the file content when addressFile is given
    std::string worker = "rig";
    std::string caFile;
    std::string secretFile;
    uint32_t threads = hardwareThreadCount();
    uint32_t batch = 512;
    uint32_t batches = 0;  // 0: no limit
    uint32_t prefetch = 2;
    // --metrics "[HOST:]PORT": the monitoring listener's address; no listener without it.
    std::optional<std::string> metrics;
    // --proxy URL: every pool connection goes through it; empty: straight to the pools.
    std::string proxyUrl;
    // --metrics-web-config FILE: TLS, users and headers of the monitoring listener; empty: none.
    std::string metricsWebConfig;

    // Processors online as the standard thread library reports them, 1 when it cannot tell.
    static uint32_t hardwareThreadCount();
};

// The usage text printed by --help, every line ending with a line feed.
extern const char kUsageText[];

// Converts an option value like std::stoul (leading white space and a sign accepted, the rest
// after the digits ignored) and cuts the result to 32 bits. Throws std::runtime_error("stoul")
// when there are no leading digits or the value does not fit an unsigned long.
uint32_t parseOptionNumber(const std::string& text);

// Parses argv[1..argc-1] left to right; a later option overrides an earlier one. Returns
// nothing when --help is reached (the arguments after it are not looked at). Throws
// std::runtime_error for an unknown option, a value option without its value ("unknown option;
// use --help") or a bad number ("stoul").
std::optional<MinerOptions> parseMinerOptions(int argc, const char* const* argv);

}  // namespace App
