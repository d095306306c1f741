#include "app/startup.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/address_file.h"
#include "app/benchmarks.h"
#include "app/ca_file_check.h"
#include "app/miner_options.h"
#include "app/option_checks.h"
#include "app/placement.h"
#include "app/pool_endpoint.h"
#include "app/stop_handler.h"
#include "common/payout_address.h"
#include "common/stop_signal.h"
#include "identity/miner_secret.h"
#include "mining/console.h"
#include "mining/local_sign/run.h"
#include "mining/presigned/run.h"
#include "pool/pool_connection.h"
#include "pow/hash_region.h"
#include "pow/self_test.h"
#include "pow/yespower.h"

using Identity::loadOrCreateMinerSecret;
using Identity::MinerSecret;
using Mining::localSignSecretLine;
using Mining::localSignSecretPath;
using Mining::LocalSignSettings;
using Mining::PresignedBanner;
using Mining::PresignedRunOptions;
using Mining::printPresignedBanner;
using Mining::RosterPool;
using Mining::runLocalSign;
using Mining::runPresigned;
using Pow::nonTemporalStores;
using Pow::releaseHashMemory;
using Pow::restartHugePageCount;
using Pow::runConsensusSelfTest;
using Tavrin::makeConnectionFactory;
using Tavrin::PoolEndpoint;

namespace App {

namespace {

// ---- Run-mode steps ----------------------------------------------------------------------
// Each function connects one start-up step to the part of the miner that implements it.

void runPlacementReport(unsigned threads) {
    printPlacementReport(threads, std::cout);
}

// Runs the consensus self-test twice: first with nonTemporalStores = 0, then with 1, so that
// both store paths of the yespower core are proven.
void runConsensusSelfTests() {
    nonTemporalStores.store(0);
    runConsensusSelfTest();
    nonTemporalStores.store(1);
    runConsensusSelfTest();
    // The main thread hashes nothing after this; its 16 MiB region would only sit idle. The
    // huge-page value of the ready and benchmark lines counts the hashing threads that follow.
    releaseHashMemory();
    restartHugePageCount();
}

void setNonTemporalStores(int value) {
    nonTemporalStores.store(value);
}

void runLocalSignBenchmark(const MinerOptions& options) {
    benchmarkLocalSign(options.threads, options.benchmarkSeconds);
}

// --batch sets the number of records hashed per round.
void runHashBenchmark(const MinerOptions& options) {
    benchmarkHash(options.threads, options.batch);
}

// Prints and flushes the presigned banner and configuration block.
void printPresignedStartBanner(const MinerOptions& options, const std::string& address) {
    PresignedBanner banner;
    banner.poolUrl = options.poolUrl;
    banner.backupUrls = options.backupPoolUrls;
    banner.worker = options.worker;
    banner.threads = options.threads;
    banner.serial = options.serial;
    banner.prefetch = options.prefetch;
    banner.address = address;
    banner.shortAccount =
        Common::checkPayoutAddress(address) == Common::PayoutAddressForm::ShortAccount;
    banner.nonTemporalStores = nonTemporalStores.load() == 1;
    printPresignedBanner(std::cout, banner);
}

// The pool endpoints in the order they are preferred: --pool, then each --backup-pool, every
// URL read like --pool's.
std::vector<PoolEndpoint> parsePoolEndpoints(const MinerOptions& options) {
    std::vector<PoolEndpoint> endpoints{parsePoolEndpoint(options.poolUrl, options.caFile)};
    for (const std::string& url : options.backupPoolUrls) {
        endpoints.push_back(parsePoolEndpoint(url, options.caFile));
    }
    return endpoints;
}

std::vector<RosterPool> buildPools(const MinerOptions& options,
                                   const std::vector<PoolEndpoint>& endpoints) {
    std::vector<RosterPool> pools;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        pools.push_back(RosterPool{i == 0 ? options.poolUrl : options.backupPoolUrls[i - 1],
                                   makeConnectionFactory(endpoints[i])});
    }
    return pools;
}

int runPresignedMode(std::vector<RosterPool> pools, const MinerOptions& options,
                     const std::string& address) {
    PresignedRunOptions run;
    run.threads = options.threads;
    run.batch = options.batch;
    run.batches = options.batches;
    run.prefetch = options.prefetch;
    run.serial = options.serial;
    run.statusInterval = options.statusInterval;
    run.diagnostic = options.diagnostic;
    return runPresigned(std::move(pools), address, options.worker, run);
}

// Finds the miner secret file (secretFile, else "miner-secret.key" beside the executable),
// loads or creates it, builds the secret line and runs the local-sign mode.
int runLocalSignMode(std::vector<RosterPool> pools, const MinerOptions& options,
                     const std::string& address) {
    const std::string path = localSignSecretPath(options.secretFile);
    const MinerSecret secret = loadOrCreateMinerSecret(path);
    return runLocalSign(
        std::move(pools),
        LocalSignSettings{address, options.worker, options.threads, options.statusInterval,
                          options.range, options.batches, options.diagnostic, secret.secret,
                          localSignSecretLine(path, secret.created)});
}

// ---- Start-up order ------------------------------------------------------------------------

int startUp(MinerOptions& options) {
    if (options.showPlacement) {
        checkPlacementThreads(options);
        runPlacementReport(options.threads);
        return 0;
    }

    // The pool modes take SIGINT and SIGTERM as a stop from the start, so that a stop sent
    // during the self-test ends the run cleanly instead of killing the process. The self-test
    // and the benchmarks keep the default action: Ctrl-C ends them at once.
    const bool poolMode = !options.selfTest && !options.benchmark && !options.benchmarkHash;
    if (poolMode) {
        installStopHandler();
    }
    runConsensusSelfTests();
    if (poolMode && Common::stopSignalled.load() != 0) {
        return 0;
    }
    setNonTemporalStores(nonTemporalStoresSetting(options));
    if (options.selfTest || options.benchmark || options.benchmarkHash) {
        std::cout << "VeltranePower consensus self-test PASS\n" << std::flush;
        if (options.selfTest) {
            return 0;
        }
    }

    checkStatusInterval(options);
    checkThreadsBatchPrefetch(options);
    if (options.benchmark) {
        checkBenchmarkSeconds(options);
        runLocalSignBenchmark(options);
        return 0;
    }
    if (options.benchmarkHash) {
        runHashBenchmark(options);
        return 0;
    }

    checkBackupPoolCount(options);
    const std::vector<PoolEndpoint> endpoints = parsePoolEndpoints(options);
    if (!options.addressFile.empty()) {
        options.address = readPayoutAddressFile(options.addressFile);
    }
    // One --ca-file serves every pool.
    for (const PoolEndpoint& endpoint : endpoints) {
        checkCaFile(endpoint);
    }
    Common::checkPayoutAddress(options.address);
    checkWorkerName(options.worker);
    if (!options.localSign) {
        printPresignedStartBanner(options, options.address);
    }
    std::vector<RosterPool> pools = buildPools(options, endpoints);

    if (!options.localSign) {
        return runPresignedMode(std::move(pools), options, options.address);
    }
    checkRange(options);
    return runLocalSignMode(std::move(pools), options, options.address);
}

}  // namespace

int runMiner(int argc, char** argv) {
    std::optional<MinerOptions> options = parseMinerOptions(argc, argv);
    if (!options) {
        std::cout << kUsageText << std::flush;
        return 0;
    }
    return startUp(*options);
}

}  // namespace App
