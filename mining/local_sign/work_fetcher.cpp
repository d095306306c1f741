#include "mining/local_sign/work_fetcher.h"

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "crypto/wipe.h"
#include "identity/mining_key.h"
#include "mining/console.h"
#include "mining/local_sign/engine.h"
#include "mining/steady_time.h"
#include "pool/pool_messages.h"

using Identity::deriveMiningKey;
using Identity::MiningKey;
using Tavrin::buildLocalSignWorkRequest;
using Tavrin::ConnectionFactory;
using Tavrin::decodePoolSeed;
using Tavrin::LocalSignWork;
using Tavrin::nextRequestId;
using Tavrin::PoolConnection;
using Tavrin::PoolTransportError;
using Tavrin::readLocalSignJob;
using Tavrin::readLocalSignSeed;
using Tavrin::RequestDeadline;

namespace Mining {

namespace {

// Overwrites the seed bytes when it goes out of scope, on every path.
class SeedWiper {
  public:
    explicit SeedWiper(std::array<unsigned char, 32>& seed) : seed(seed) {}
    ~SeedWiper() { Crypto::wipe(seed.data(), seed.size()); }
    SeedWiper(const SeedWiper&) = delete;
    SeedWiper& operator=(const SeedWiper&) = delete;

  private:
    std::array<unsigned char, 32>& seed;
};

class WorkFetcher {
  public:
    WorkFetcher(LocalSignEngine& engine, const ConnectionFactory& connectionFactory,
                const WorkFetcherSettings& settings, std::atomic<std::int64_t>& currentHeight,
                std::atomic<std::int64_t>& lastWorkMs, std::ostream& log,
                const RequestDeadline* deadline)
        : engine(engine),
          connectionFactory(connectionFactory),
          settings(settings),
          currentHeight(currentHeight),
          lastWorkMs(lastWorkMs),
          log(log),
          deadline(deadline),
          backoff(settings.backoff) {}

    void run() {
        while (!engine.isStopRequested()) {
            try {
                fetchAndWait();
            } catch (const PoolTransportError& error) {
                failed(error.what(), error.retryAfterMs);
            } catch (const std::exception& error) {
                failed(error.what(), -1);
            } catch (...) {
                failed("transport/compute error", -1);
            }
        }
    }

  private:
    void fetchAndWait() {
        if (!connection) {
            connection = connectionFactory();
        }
        const Common::JsonValue request =
            buildLocalSignWorkRequest(settings.address, settings.worker, settings.range,
                                      nextRequestId(), settings.minerSecret);
        const std::int64_t sentAt = steadyNanoseconds();
        const Common::JsonValue reply = connection->request("/work", request, deadline);

        // The key is switched before the job members are checked, so a reply that fails later
        // still leaves the new key in place.
        takeSeed(readLocalSignSeed(reply));

        LocalSignWork work;
        readLocalSignJob(reply, work);
        auto job = std::make_shared<LocalSignJob>();
        job->jobId = std::move(work.jobId);
        job->hashingBlob = std::move(work.blob);
        job->nonceOffset = work.nonceOffset;
        job->endNonce = work.start + work.count;
        job->refillAt = refillNonce(work.start, work.count);
        job->difficulty = work.difficulty;
        job->height = work.height;
        job->lifetime = LocalSignJob::kLifetimeNs;
        const std::int64_t receivedAt = steadyNanoseconds();
        job->receivedAt = receivedAt;
        job->nextNonce.store(work.start);
        currentHeight.store(work.height);
        lastWorkMs.store((receivedAt - sentAt) / 1'000'000);

        engine.publishJob(std::move(job));
        consecutiveFailures = 0;
        backoff.reset();
        waitForNextFetch(receivedAt);
    }

    // Paces the requests: a used-up job is replaced at once, a refill is fetched no earlier
    // than earliestRefill after the job arrived, and a job is never kept past latestFetch.
    void waitForNextFetch(std::int64_t receivedAt) {
        const EngineWake wake =
            engine.waitUntil(receivedAt + settings.latestFetch.count(),
                             EngineWakeOn{.jobUsedUp = true, .refillWanted = true});
        if (wake == EngineWake::refillWanted) {
            engine.waitUntil(receivedAt + settings.earliestRefill.count(),
                             EngineWakeOn{.jobUsedUp = true});
        }
    }

    void takeSeed(const std::string& seedText) {
        // Before the first key even an empty seed text is new: it must fail as a bad seed
        // rather than leave the workers signing with no key at all.
        if (keyTaken && seedText == lastSeed) {
            return;
        }
        std::array<unsigned char, 32> seed = decodePoolSeed(seedText);
        SeedWiper wiper(seed);
        const MiningKey key = deriveMiningKey(seed);
        engine.setSigningKey(key.signingSecretKey);
        if (keyTaken) {
            printStampedLine(log, kMiningKeySwitchedMessage);
        }
        lastSeed = seedText;
        keyTaken = true;
    }

    void failed(const std::string& message, std::int64_t retryAfterMs) {
        connection.reset();
        if (engine.isStopRequested()) {
            return;  // a request cut by the stop is no failure worth a line
        }
        if (failureLineDue(++consecutiveFailures)) {
            printStampedLine(log, fetcherReconnectMessage(message));
        }
        sleepUnlessStopped(backoff.nextDelayNs(retryAfterMs));
    }

    void sleepUnlessStopped(std::int64_t durationNs) {
        engine.waitUntil(steadyNanoseconds() + durationNs);
    }

    LocalSignEngine& engine;
    const ConnectionFactory& connectionFactory;
    const WorkFetcherSettings& settings;
    std::atomic<std::int64_t>& currentHeight;
    std::atomic<std::int64_t>& lastWorkMs;
    std::ostream& log;
    const RequestDeadline* deadline;

    std::unique_ptr<PoolConnection> connection;
    std::string lastSeed;
    bool keyTaken = false;
    std::uint64_t consecutiveFailures = 0;
    RetryBackoff backoff;
};

}  // namespace

std::int64_t refillNonce(std::int64_t start, std::int64_t count) {
    // 3 * count overflows for counts above about 3.07e18; split count into quarters first.
    return start + (count / 4) * 3 + (count % 4) * 3 / 4;
}

void runWorkFetcher(LocalSignEngine& engine, const ConnectionFactory& connectionFactory,
                    const WorkFetcherSettings& settings, std::atomic<std::int64_t>& currentHeight,
                    std::atomic<std::int64_t>& lastWorkMs, std::ostream& log,
                    const RequestDeadline* deadline) {
    try {
        WorkFetcher(engine, connectionFactory, settings, currentHeight, lastWorkMs, log, deadline)
            .run();
    } catch (...) {
        // Only an exception from the back-off itself (a broken lock) gets here; the engine
        // keeps its current job and the run goes on without further fetches.
    }
}

}  // namespace Mining
