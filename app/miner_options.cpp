/*
 * Turns argv into a MinerOptions value: each recognised flag sets a field, value options consume
 * the next argument, and numeric values go through parseOptionNumber so that every bad number
 * fails with the same "stoul" message. An unknown option, a value option at the end of argv, and
 * --help all stop the parse at once, --help by returning no options instead of throwing. The usage
 * text and the hardware thread count used for the default and for "-t auto" live here too.
 */
#include "app/miner_options.h"

#include <stdexcept>
#include <thread>

namespace App {

const char kUsageText[] =
    "qor-pool-miner --pool https://HOST:PORT --address-file payout-address.txt --worker rig1 "
    "[-t auto|N] [--range 65536] [--ca-file CA.pem] [--secret-file miner-secret.key]\n"
    "Firma-sul-rig (default): il rig prende un seme dalla pool e firma in locale; manda solo le "
    "share.\n"
    "Payout alternatively: --address H-I-A-C\n"
    "Legacy pool (la pool firma): aggiungi --presigned [--batch 512] [--prefetch 2]\n"
    "qor-pool-miner --benchmark -t auto|N [--benchmark-seconds 20] [--no-stream]\n"
    "qor-pool-miner --benchmark-hash -t auto|N   (solo yespower, firme gia' pronte)\n"
    "Diagnostics: --diagnostic --serial --status-interval SECONDS --show-placement\n"
    "qor-pool-miner --self-test\n"
    "No wallet, node, Python, or spend key required.\n";

// hardware_concurrency returns 0 when the count is unknown; 1 keeps the thread default usable.
uint32_t MinerOptions::hardwareThreadCount() {
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

// std::stoul skips leading white space and stops at the first non-digit, so "12abc" gives 12 while
// "abc" throws.
uint32_t parseOptionNumber(const std::string& text) {
    try {
        return static_cast<uint32_t>(std::stoul(text));
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("stoul");
    } catch (const std::out_of_range&) {
        throw std::runtime_error("stoul");
    }
}

namespace {

[[noreturn]] void unknownOption() {
    throw std::runtime_error("unknown option; use --help");
}

}  // namespace

std::optional<MinerOptions> parseMinerOptions(int argc, const char* const* argv) {
    MinerOptions options;
    for (int index = 1; index < argc; ++index) {
        const std::string arg = argv[index];
        // A value option takes the next argument whatever it looks like; without one the
        // option counts as not recognised.
        auto value = [&]() -> std::string {
            // A value option as the last argument is reported like an unknown option.
            if (index + 1 >= argc) {
                unknownOption();
            }
            return argv[++index];
        };
        auto number = [&]() { return parseOptionNumber(value()); };

        if (arg == "--self-test") {
            options.selfTest = true;
        } else if (arg == "--benchmark") {
            options.benchmark = true;
        } else if (arg == "--benchmark-hash") {
            options.benchmarkHash = true;
        } else if (arg == "--benchmark-seconds") {
            options.benchmarkSeconds = number();
        } else if (arg == "--show-placement") {
            options.showPlacement = true;
        } else if (arg == "--serial") {
            options.serial = true;
        } else if (arg == "--local-sign") {
            // --local-sign and --presigned write the same flag, so the later one wins.
            options.localSign = true;
        } else if (arg == "--presigned") {
            options.localSign = false;
        } else if (arg == "--range") {
            options.range = number();
        } else if (arg == "--diagnostic") {
            options.diagnostic = true;
        } else if (arg == "--no-stream") {
            options.noStream = true;
        } else if (arg == "--status-interval") {
            options.statusInterval = number();
        } else if (arg == "--pool") {
            options.poolUrl = value();
        } else if (arg == "--backup-pool") {
            // Appended, not replaced: each --backup-pool adds one more URL, and the count is
            // checked later.
            options.backupPoolUrls.push_back(value());
        } else if (arg == "--address-file") {
            options.addressFile = value();
        } else if (arg == "--address") {
            options.address = value();
        } else if (arg == "--worker") {
            options.worker = value();
        } else if (arg == "--ca-file") {
            options.caFile = value();
        } else if (arg == "--secret-file") {
            options.secretFile = value();
        } else if (arg == "--threads" || arg == "-t") {
            std::string text = value();
            // "auto" is matched exactly; any other text, "AUTO" included, goes through the number
            // parser.
            options.threads =
                text == "auto" ? MinerOptions::hardwareThreadCount() : parseOptionNumber(text);
        } else if (arg == "--batch") {
            options.batch = number();
        } else if (arg == "--batches") {
            options.batches = number();
        } else if (arg == "--prefetch") {
            options.prefetch = number();
        } else if (arg == "--metrics") {
            options.metrics = value();
        } else if (arg == "--proxy") {
            options.proxyUrl = value();
        } else if (arg == "--metrics-web-config") {
            options.metricsWebConfig = value();
        } else if (arg == "--help") {
            // Returned at once, so an unknown option after --help never raises an error.
            return std::nullopt;
        } else {
            unknownOption();
        }
    }
    return options;
}

}  // namespace App
