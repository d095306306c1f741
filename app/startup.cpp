#include "app/startup.h"

#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/address_file.h"
#include "app/benchmarks.h"
#include "app/ca_file_check.h"
#include "app/miner_options.h"
#include "app/option_checks.h"
#include "app/placement.h"
#include "app/pool_url.h"
#include "app/proxy_url.h"
#include "app/run_settings.h"
#include "app/signal_stop_feed.h"
#include "app/stop_handler.h"
#include "common/payout_address.h"
#include "common/stop_signal.h"
#include "identity/miner_secret.h"
#include "mining/console.h"
#include "mining/local_sign/run.h"
#include "mining/presigned/run.h"
#include "monitoring/metrics_address.h"
#include "monitoring/monitoring_service.h"
#include "pool/pool_connection.h"
#include "pow/hash_region.h"
#include "pow/self_test.h"
#include "pow/yespower.h"
#include "system/service_notifier.h"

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
using Monitoring::MetricsAddress;
using Monitoring::MinerMonitor;
using Monitoring::MonitoringService;
using Monitoring::PoolInfo;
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

void runLocalSignBenchmark(const MinerOptions& options, MinerMonitor* monitor,
                           System::ServiceNotifier* notifier) {
    benchmarkLocalSign(options.threads, options.benchmarkSeconds, monitor, notifier);
}

// --batch sets the number of records hashed per round.
void runHashBenchmark(const MinerOptions& options, MinerMonitor* monitor,
                      System::ServiceNotifier* notifier) {
    benchmarkHash(options.threads, options.batch, monitor, notifier);
}

// ---- Monitoring ----------------------------------------------------------------------------

// The --metrics address, checked with the other values; none without the option.
std::optional<MetricsAddress> checkMetricsAddress(const MinerOptions& options) {
    if (!options.metrics) {
        return std::nullopt;
    }
    return Monitoring::parseMetricsAddress(*options.metrics);
}

// The --metrics-web-config file, read and checked with the other values (a broken file stops
// the start-up); none without the option.
std::unique_ptr<Monitoring::WebAccess> checkMetricsWebConfig(const MinerOptions& options) {
    if (options.metricsWebConfig.empty()) {
        return nullptr;
    }
    return std::make_unique<Monitoring::WebAccess>(options.metricsWebConfig);
}

// An endpoint reachable from other machines without TLS or a password is said so once.
void warnIfOpen(const std::optional<MetricsAddress>& address,
                const std::unique_ptr<Monitoring::WebAccess>& access) {
    if (address && !access && address->host.rfind("127.", 0) != 0) {
        std::cerr << "metrics address " << address->text()
                  << " is open to anyone on that network: no --metrics-web-config\n"
                  << std::flush;
    }
}

// The monitoring listener, bound before the mode starts hashing so that a busy port stops the
// start-up; none without --metrics. `pools` is empty in the benchmarks.
std::unique_ptr<MonitoringService> startMonitoring(const std::optional<MetricsAddress>& address,
                                                   std::unique_ptr<Monitoring::WebAccess> access,
                                                   const MinerOptions& options,
                                                   const std::string& mode,
                                                   std::vector<PoolInfo> pools,
                                                   const std::string& payout) {
    if (!address) {
        return nullptr;
    }
    Monitoring::MonitorSettings settings;
    settings.version = QOR_MINER_VERSION;
    settings.mode = mode;
    settings.worker = options.worker;
    settings.payout = payout;
    settings.threads = options.threads;
    settings.pools = std::move(pools);
    settings.hugePageThreads = [] { return Pow::hugePageThreads.load(); };
    settings.nonTemporalStores = [] { return nonTemporalStores.load() == 1; };
    settings.stopFlag = &Common::stopSignalled;
    return std::make_unique<MonitoringService>(*address, std::move(settings),
                                               Monitoring::ListenerLimits{}, std::move(access));
}

MinerMonitor* monitorOf(const std::unique_ptr<MonitoringService>& monitoring) {
    return monitoring ? &monitoring->monitor() : nullptr;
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
// URL read like --pool's. A --proxy serves them all.
std::vector<PoolEndpoint> parsePoolEndpoints(const MinerOptions& options) {
    std::vector<PoolEndpoint> endpoints{parsePoolEndpoint(options.poolUrl, options.caFile)};
    for (const std::string& url : options.backupPoolUrls) {
        endpoints.push_back(parsePoolEndpoint(url, options.caFile));
    }
    if (!options.proxyUrl.empty()) {
        const Tavrin::ProxyEndpoint proxy = parseProxyUrl(options.proxyUrl);
        for (PoolEndpoint& endpoint : endpoints) {
            endpoint.proxy = proxy;
        }
    }
    return endpoints;
}

// The URL of the i-th pool: --pool, then the backups.
const std::string& poolUrl(const MinerOptions& options, std::size_t i) {
    return i == 0 ? options.poolUrl : options.backupPoolUrls[i - 1];
}

// The pools as the monitor names them, in the same order.
std::vector<PoolInfo> poolInfos(const MinerOptions& options,
                                const std::vector<PoolEndpoint>& endpoints) {
    std::vector<PoolInfo> infos;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        infos.push_back(PoolInfo{Tavrin::poolAddressLabel(endpoints[i].host, endpoints[i].port),
                                 poolUrl(options, i)});
    }
    return infos;
}

// Every connection reports its requests to the monitor, when there is one.
std::vector<RosterPool> buildPools(const MinerOptions& options,
                                   const std::vector<PoolEndpoint>& endpoints,
                                   MinerMonitor* monitor) {
    Tavrin::PoolRequestObserver observer;
    if (monitor != nullptr) {
        observer = [monitor](const Tavrin::PoolRequestReport& report) {
            monitor->recordPoolRequest(report);
        };
    }
    std::vector<RosterPool> pools;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        pools.push_back(RosterPool{poolUrl(options, i),
                                   makeConnectionFactory(endpoints[i], {}, observer),
                                   Tavrin::poolAddressLabel(endpoints[i].host, endpoints[i].port)});
    }
    return pools;
}

int runPresignedMode(std::vector<RosterPool> pools, const MinerOptions& options,
                     MinerMonitor* monitor, System::ServiceNotifier* notifier) {
    PresignedRunOptions settings = presignedSettings(options);
    settings.monitor = monitor;
    settings.notifier = notifier;
    const SignalStopFeed signalStop(Common::stopSignalled, settings.stop);
    return runPresigned(std::move(pools), settings);
}

// Finds the miner secret file (secretFile, else "miner-secret.key" beside the executable),
// loads or creates it, builds the secret line and runs the local-sign mode.
int runLocalSignMode(std::vector<RosterPool> pools, const MinerOptions& options,
                     MinerMonitor* monitor, System::ServiceNotifier* notifier) {
    const std::string path = localSignSecretPath(options.secretFile);
    const MinerSecret secret = loadOrCreateMinerSecret(path);
    if (!secret.warning.empty()) {
        std::cerr << secret.warning << "\n" << std::flush;
    }
    LocalSignSettings settings =
        localSignSettings(options, secret.secret, localSignSecretLine(path, secret.created));
    settings.monitor = monitor;
    settings.notifier = notifier;
    const SignalStopFeed signalStop(Common::stopSignalled, settings.stop);
    return runLocalSign(std::move(pools), settings);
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
    const std::optional<MetricsAddress> metricsAddress = checkMetricsAddress(options);
    std::unique_ptr<Monitoring::WebAccess> webAccess = checkMetricsWebConfig(options);
    warnIfOpen(metricsAddress, webAccess);
    // Under a service manager (NOTIFY_SOCKET set): READY, STATUS, the watchdog and STOPPING.
    const std::unique_ptr<System::ServiceNotifier> notifier =
        System::ServiceNotifier::fromEnvironment();
    if (options.benchmark) {
        checkBenchmarkSeconds(options);
        const auto monitoring =
            startMonitoring(metricsAddress, std::move(webAccess), options, "benchmark", {}, "");
        runLocalSignBenchmark(options, monitorOf(monitoring), notifier.get());
        return 0;
    }
    if (options.benchmarkHash) {
        const auto monitoring =
            startMonitoring(metricsAddress, std::move(webAccess), options, "benchmark", {}, "");
        runHashBenchmark(options, monitorOf(monitoring), notifier.get());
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
    const auto monitoring = startMonitoring(metricsAddress, std::move(webAccess), options,
                                            options.localSign ? "local_sign" : "presigned",
                                            poolInfos(options, endpoints),
                                            Common::displayPayoutAddress(options.address));
    if (!options.localSign) {
        printPresignedStartBanner(options, options.address);
    }
    std::vector<RosterPool> pools = buildPools(options, endpoints, monitorOf(monitoring));

    if (!options.localSign) {
        return runPresignedMode(std::move(pools), options, monitorOf(monitoring), notifier.get());
    }
    checkRange(options);
    return runLocalSignMode(std::move(pools), options, monitorOf(monitoring), notifier.get());
}

}  // namespace

int runMiner(int argc, char** argv) {
    std::optional<MinerOptions> options = parseMinerOptions(argc, argv);
    // The options hold their own copies now; what ps shows keeps no proxy password.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--proxy") {
            hideProxyPassword(argv[i + 1]);
        }
    }
    if (!options) {
        std::cout << kUsageText << std::flush;
        return 0;
    }
    return startUp(*options);
}

}  // namespace App
