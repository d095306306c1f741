#include "mining/work_fetcher.h"

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "crypto/wipe.h"
#include "identity/mining_key.h"
#include "mining/console.h"
#include "mining/local_sign_engine.h"
#include "mining/steady_time.h"
#include "pool/pool_messages.h"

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
                std::atomic<std::int64_t>& lastWorkMs, std::ostream& log)
        : engine(engine),
          connectionFactory(connectionFactory),
          settings(settings),
          currentHeight(currentHeight),
          lastWorkMs(lastWorkMs),
          log(log) {}

    void run() {
        while (!engine.isStopRequested()) {
            try {
                fetchAndWait();
                consecutiveFailures = 0;
            } catch (const std::exception& error) {
                failed(error.what());
            } catch (...) {
                failed("transport/compute error");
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
        const Common::JsonValue reply = connection->request("/work", request);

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
        job->refillAt = work.start + (3 * work.count) / 4;
        job->difficulty = work.difficulty;
        job->height = work.height;
        job->lifetime = LocalSignJob::kLifetimeNs;
        const std::int64_t receivedAt = steadyNanoseconds();
        job->receivedAt = receivedAt;
        job->nextNonce.store(work.start);
        currentHeight.store(work.height);
        lastWorkMs.store((receivedAt - sentAt) / 1'000'000);

        engine.publishJob(std::move(job));
        engine.waitForNextFetch(receivedAt);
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

    void failed(const std::string& message) {
        if (++consecutiveFailures >= kFetchFailuresPerLine) {
            printStampedLine(log, fetcherReconnectMessage(message));
            consecutiveFailures = 0;
        }
        connection.reset();
        engine.sleepUnlessStopped(kFetchBackOffNs);
    }

    LocalSignEngine& engine;
    const ConnectionFactory& connectionFactory;
    const WorkFetcherSettings& settings;
    std::atomic<std::int64_t>& currentHeight;
    std::atomic<std::int64_t>& lastWorkMs;
    std::ostream& log;

    std::unique_ptr<PoolConnection> connection;
    std::string lastSeed;
    bool keyTaken = false;
    int consecutiveFailures = 0;
};

}  // namespace

void runWorkFetcher(LocalSignEngine& engine, const ConnectionFactory& connectionFactory,
                    const WorkFetcherSettings& settings, std::atomic<std::int64_t>& currentHeight,
                    std::atomic<std::int64_t>& lastWorkMs, std::ostream& log) {
    try {
        WorkFetcher(engine, connectionFactory, settings, currentHeight, lastWorkMs, log).run();
    } catch (...) {
        // Only an exception from the back-off itself (a broken lock) gets here; the engine
        // keeps its current job and the run goes on without further fetches.
    }
}
