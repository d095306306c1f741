#include "mining/local_sign/run.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mining/console.h"
#include "mining/local_sign/engine.h"
#include "mining/local_sign/share_submitter.h"
#include "mining/local_sign/work_fetcher.h"
#include "mining/pool_return_probe.h"
#include "mining/pool_switch_report.h"
#include "pool/pool_messages.h"
#include "pow/hash_region.h"
#include "pow/self_test.h"

using Pow::hugePageThreads;
using Pow::KnownVector;
using Pow::knownVector;

namespace Mining {

namespace {

// Runs a callable once, at the latest when it goes out of scope.
class RunOnce {
  public:
    explicit RunOnce(std::function<void()> action) : action(std::move(action)) {}
    ~RunOnce() { run(); }
    RunOnce(const RunOnce&) = delete;
    RunOnce& operator=(const RunOnce&) = delete;

    void run() {
        if (action) {
            auto pending = std::move(action);
            action = nullptr;
            pending();
        }
    }

  private:
    std::function<void()> action;
};

std::uint64_t sum(const std::vector<std::uint64_t>& counters) {
    std::uint64_t total = 0;
    for (std::uint64_t value : counters) {
        total += value;
    }
    return total;
}

}  // namespace

std::string sharesBlockedFailoverReason(std::chrono::nanoseconds blockedFor) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(blockedFor);
    if (seconds.count() >= 1) {
        return "share sending blocked for " + std::to_string(seconds.count()) + " s";
    }
    return "share sending blocked for " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(blockedFor).count()) +
           " ms";
}

bool sharesBlocked(const SharesBlockedRule& rule, std::uint64_t pendingShares,
                   std::chrono::nanoseconds sinceLastTake) {
    return pendingShares > rule.pending && sinceLastTake >= rule.after;
}

int runLocalSign(std::vector<RosterPool> pools, const LocalSignSettings& settings) {
    printLocalSignBanner(std::cout, LocalSignBanner{settings.fetcher.worker, settings.threads,
                                                    settings.fetcher.address, settings.secretLine});

    PoolRoster roster(std::move(pools), settings.roster);
    // One clock for the roster's rules and the run's own: job ages, batch windows, pauses.
    const Common::Clock& clock = roster.clock();
    ThreadFailures failures(settings.threadFault);
    LocalSignShareState shares(settings.shares, clock);
    shares.monitor = settings.monitor;
    shares.failures = &failures;
    Common::StopSource runStop = settings.stop;
    shares.stop = runStop.token();
    std::atomic<std::int64_t> currentHeight{0};
    std::atomic<std::int64_t> lastWorkMs{0};

    const KnownVector known = knownVector();
    LocalSignEngine engine(
        settings.threads,
        [&shares](const LocalSignJob& job, std::int64_t nonce, const Pow::Signature& signature,
                  const Crypto::Hash& pow) {
            queueShare(shares, job.pool, job.jobId, nonce, signature, pow);
        },
        known.headerDigest, known.signature, known.expectedHash, clock);
    // A new current pool takes the fetcher out of its wait, and its shares go first. The
    // registrations are declared after what their listeners reach, so they end before it.
    const ListenerRegistration wakeOnSwitch =
        roster.addSwitchListener([&engine, &shares, &clock](std::size_t current) {
            shares.queue.setCurrentPool(current, clock.now());
            engine.wakeFetcher();
        });
    const ListenerRegistration switchReport = reportPoolSwitches(roster, settings.monitor);
    ListenerRegistration notifySwitch;
    if (settings.notifier != nullptr) {
        notifySwitch =
            roster.addSwitchListener([&roster, notifier = settings.notifier](std::size_t current) {
                notifier->poolSwitched(roster.pool(current).label);
            });
    }
    const Monitoring::HashingScope hashing(
        settings.monitor,
        {[&engine] { return engine.attemptsSnapshot(); },
         [&engine] { return engine.readyThreads() == engine.threadCount() && !engine.failed(); }});
    const System::PulseScope pulse(settings.notifier, [&engine] {
        std::vector<System::ThreadPulse> pulses(engine.threadCount());
        for (unsigned k = 0; k < pulses.size(); ++k) {
            pulses[k] = {engine.attempts(k), engine.waitingForWork(k)};
        }
        return pulses;
    });

    ProbeAnswers probeAnswers;
    std::unique_ptr<PoolReturnProbe> returnProbe;
    std::thread fetcher;
    std::vector<std::thread> submitters;
    // The run's shutdown, in this order whatever ended the run:
    // 1. the stop: "/work" and probe requests are cut at once, queued shares get their grace
    //    (the share settings' stop deadline) from this instant, the probe's waits end;
    // 2. the engine's stop, so that no hashing thread waits for work that will not come;
    // 3. the probe, then the fetcher and the engine are joined: nothing queues shares or
    //    switches pools for work any more;
    // 4. the share queue is closed, once no share can come: the submitters send what is left
    //    until the grace has passed and end.
    // The listeners' registrations, declared before, end after this and before their objects.
    RunOnce stopAll([&] {
        runStop.requestStop();
        if (settings.notifier != nullptr) {
            settings.notifier->stopping();
        }
        engine.stop();
        returnProbe.reset();
        if (fetcher.joinable()) {
            fetcher.join();
        }
        engine.join();
        stopShareSubmitters(shares);
        for (std::thread& submitter : submitters) {
            if (submitter.joinable()) {
                submitter.join();
            }
        }
    });

    for (unsigned i = 0; i < kShareSubmitterThreads; ++i) {
        submitters.emplace_back([&roster, &shares] { runShareSubmitter(roster, shares); });
    }
    fetcher = std::thread([&] {
        failures.guard("work fetcher", [&] {
            runWorkFetcher(engine, roster, settings.fetcher, currentHeight, lastWorkMs, std::cerr,
                           shares.stop, &probeAnswers);
        });
    });
    if (roster.size() > 1) {
        returnProbe = std::make_unique<PoolReturnProbe>(
            roster, [&settings] { return localSignWorkRequest(settings.fetcher); },
            [&probeAnswers, &engine](std::size_t pool, Common::JsonValue& reply) {
                // Only a reply that reads as a job brings the rig back; the fetcher mines it.
                Tavrin::parseLocalSignWork(reply);
                probeAnswers.put(pool, reply);
                engine.wakeFetcher();
                return true;
            },
            shares.stop,
            [&roster, &shares](std::size_t pool) {
                return proveWithStrandedBatch(roster, shares, pool, shares.stop);
            },
            &failures);
    }

    Common::SteadyTime t0 = clock.now();
    std::vector<std::uint64_t> previousSnapshot = engine.attemptsSnapshot();
    std::uint64_t previousTotal = sum(previousSnapshot);
    const std::uint64_t attemptLimit = settings.batches * kAttemptsPerBatch;
    bool readyPrinted = false;

    const Common::StopToken stopped = runStop.token();
    for (;;) {
        if (stopped.stopRequested()) {
            return 0;
        }
        stopped.waitFor(kStatusLoopStep);
        if (settings.notifier != nullptr) {
            settings.notifier->statusLoopTurned();
        }

        if (engine.failed()) {
            printStampedLine(std::cerr, engine.error());
            return 1;
        }
        if (const std::optional<std::string> failure = failures.failure()) {
            printStampedLine(std::cerr, *failure);
            return 1;
        }
        if (!readyPrinted && engine.readyThreads() == settings.threads) {
            printReadyLine(std::cout, settings.threads, hugePageThreads.load());
            readyPrinted = true;
            if (settings.notifier != nullptr) {
                settings.notifier->ready();
            }
        }

        const std::uint64_t total = sum(engine.attemptsSnapshot());
        if (settings.batches != 0 && total >= attemptLimit) {
            return 0;
        }

        // Drops that came within 10 s of the last drop line are reported once that has passed.
        reportDroppedShares(shares.shareDropLog);
        if (settings.monitor != nullptr) {
            settings.monitor->setProgress(currentHeight.load(), shares.queue.counts().pending);
        }

        // Only the current pool's shares count: shares left with a pool the rig has moved away
        // from must not restart a rig that mines well elsewhere (their age rule gives them up).
        const std::size_t pool = roster.current();
        const ShareQueue::Counts queued = shares.queue.counts(pool);
        if (sharesBlocked(settings.sharesBlocked, queued.pending,
                          clock.now() - queued.lastTakenAt)) {
            // With a pool left to try, the rig moves on instead of ending.
            if (roster.leave(pool, sharesBlockedFailoverReason(settings.sharesBlocked.after))) {
                continue;
            }
            // The process may end at once: the drops not yet reported are told now.
            reportDroppedShares(shares.shareDropLog, true);
            printStampedLine(std::cerr, kSharesBlockedMessage);
            if (settings.onSharesBlocked) {
                settings.onSharesBlocked();
            }
            return kSharesBlockedExitStatus;
        }

        const Common::SteadyTime now = clock.now();
        const double elapsed = std::chrono::duration<double>(now - t0).count();
        if (elapsed < static_cast<double>(settings.statusInterval)) {
            continue;
        }
        // A stop that arrived during the sleep ends the run without one more status line.
        if (stopped.stopRequested()) {
            return 0;
        }
        const double rate = static_cast<double>(total - previousTotal) / elapsed;
        std::optional<LocalSignDiagnostic> diagnostic;
        if (settings.diagnostic) {
            std::vector<std::uint64_t> snapshot = engine.attemptsSnapshot();
            diagnostic = LocalSignDiagnostic{perThreadRange(previousSnapshot, snapshot, elapsed),
                                             lastWorkMs.load(), shares.queue.counts().pending};
            previousSnapshot = std::move(snapshot);
        }
        printLocalSignStatusLine(std::cout, rate, currentHeight.load(),
                                 shares.sharesAccepted.load(), diagnostic);
        if (settings.notifier != nullptr) {
            settings.notifier->status({rate, currentHeight.load(), shares.sharesAccepted.load(),
                                       shares.sharesRejected.load(), roster.pool(pool).label});
        }
        previousTotal = total;
        t0 = now;
    }
}

std::string localSignSecretPath(const std::string& secretFile) {
    if (!secretFile.empty()) {
        return secretFile;
    }
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) {
        throw std::runtime_error("cannot locate the miner executable");
    }
    return (executable.parent_path() / "miner-secret.key").string();
}

std::string localSignSecretLine(const std::string& path, bool created) {
    return path +
           (created ? " (new: keep this file, it makes your mining key yours)" : " (loaded)");
}

}  // namespace Mining
