#include "mining/local_sign/work_fetcher.h"

#include <array>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "common/steady_clock.h"
#include "crypto/wipe.h"
#include "identity/mining_key.h"
#include "mining/console.h"
#include "mining/failure_lines.h"
#include "mining/local_sign/engine.h"
#include "mining/pool_exchange.h"
#include "mining/recent_work.h"
#include "pool/pool_messages.h"

using Common::SteadyTime;
using Identity::deriveMiningKey;
using Identity::MiningKey;
using Tavrin::buildLocalSignWorkRequest;
using Tavrin::decodePoolSeed;
using Tavrin::LocalSignWork;
using Tavrin::nextRequestId;
using Tavrin::readLocalSignJob;
using Tavrin::readLocalSignSeed;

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

// What the fetcher keeps of one pool: the seed text its key came from, the key, and the jobs it
// handed out lately.
struct PoolWork {
    std::string seedText;
    bool keyTaken = false;
    LocalSignEngine::SigningKey key{};
    RecentWork recentJobs;

    ~PoolWork() { Crypto::wipe(key.data(), key.size()); }
};

class WorkFetcher {
  public:
    WorkFetcher(LocalSignEngine& engine, PoolRoster& roster, const WorkFetcherSettings& settings,
                std::atomic<std::int64_t>& currentHeight, std::atomic<std::int64_t>& lastWorkMs,
                std::ostream& log, Common::StopToken stop, ProbeAnswers* probeAnswers)
        : engine(engine),
          roster(roster),
          settings(settings),
          currentHeight(currentHeight),
          lastWorkMs(lastWorkMs),
          log(log),
          probeAnswers(probeAnswers),
          runStop(std::move(stop)),
          lines(FailureLines::everyFifth("; reconnecting", &log)),
          exchange(roster, PoolExchangeRules{settings.backoff, StopRule::endAtStop, true}, lines,
                   Tavrin::RequestStop{runStop},
                   // The engine waits on the roster's clock (a run gives both the same one).
                   [&engine](SteadyTime until) {
                       return engine.waitUntil(until) == EngineWake::deadline;
                   }),
          pools(roster.size()) {}

    // The run's stop, or the engine's own (which the run's shutdown follows with): no more work
    // is wanted, and a request cut by either is no failure.
    bool stopping() const { return runStop.stopRequested() || engine.isStopRequested(); }

    void run() {
        while (!stopping()) {
            if (takeProbeAnswer()) {
                continue;
            }
            const std::size_t pool = roster.current();
            // The round trip is a measure of the real exchange, on the real clock.
            SteadyTime sentAt{};
            SteadyTime receivedAt{};
            PoolExchange::Request request;
            request.pool = pool;
            request.path = "/work";
            request.takeReply = [&](Common::JsonValue& reply) {
                receivedAt = takeJob(pool, reply);
                lastWorkMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     Common::steadyNow() - sentAt)
                                     .count());
            };
            // A switch of the current pool, or a preferred pool's answer, is taken at once,
            // also while a request to this pool is stuck.
            auto elsewhere = [&] {
                return roster.current() != pool || (probeAnswers && probeAnswers->waiting());
            };
            request.cut = elsewhere;
            request.keepTrying = [&] { return !elsewhere(); };
            // Each attempt is a new request with its own identifier.
            request.makeBody = [&] {
                Common::JsonValue body = localSignWorkRequest(settings);
                sentAt = Common::steadyNow();
                return body;
            };
            request.stopping = [this] { return stopping(); };
            const PoolExchange::Result result = exchange.send(request);
            if (result.outcome == PoolExchange::Outcome::answered) {
                waitForNextFetch(pool, receivedAt);
            }
        }
    }

  private:
    // Mines a preferred pool's answer to a return probe, if one waits: the rig goes back to that
    // pool as it takes the reply, so no other request to it comes first.
    bool takeProbeAnswer() {
        if (probeAnswers == nullptr) {
            return false;
        }
        std::optional<ProbeAnswers::Answer> answer = probeAnswers->takeReturning(roster);
        if (!answer) {
            return false;
        }
        try {
            const SteadyTime receivedAt = takeJob(answer->pool, answer->work);
            lines.succeeded();
            waitForNextFetch(answer->pool, receivedAt);
            return true;
        } catch (const std::exception& error) {
            // The pool is current now; its own next request tells whether it is usable.
            roster.failed(answer->pool, error.what(), "/work");
            lines.retrying(error.what());
            return false;
        }
    }

    // Checks the reply, switches the pool's key when its seed changed and publishes the job
    // with that key. Returns when the job arrived, on the engine's clock.
    SteadyTime takeJob(std::size_t pool, const Common::JsonValue& reply) {
        PoolWork& work = pools.at(pool);
        // The key is taken before the job members are checked, so a reply that fails later still
        // leaves the pool's new key in place for its next job.
        takeSeed(work, readLocalSignSeed(reply));

        LocalSignWork received;
        readLocalSignJob(reply, received);
        rememberJob(work, received);
        auto job = std::make_shared<LocalSignJob>();
        job->pool = pool;
        job->jobId = std::move(received.jobId);
        job->hashingBlob = std::move(received.blob);
        job->nonceOffset = received.nonceOffset;
        job->endNonce = received.start + received.count;
        job->refillAt = refillNonce(received.start, received.count);
        job->difficulty = received.difficulty;
        job->height = received.height;
        job->lifetime = LocalSignJob::kLifetime;
        const SteadyTime receivedAt = engine.clock().now();
        job->receivedAt = receivedAt;
        job->nextNonce.store(received.start);
        currentHeight.store(received.height);

        // A wake from before this job (a switch this thread made or has seen) is answered by it.
        engine.clearFetcherWake();
        engine.publishJob(std::move(job), work.key);
        return receivedAt;
    }

    // A job already handed out by the same pool is refused instead of being mined again. The
    // blob is part of what makes a job.
    static void rememberJob(PoolWork& work, const LocalSignWork& received) {
        work.recentJobs.remember(received.jobId + "/" + std::to_string(received.start) + "/" +
                                     std::to_string(received.count) + "/" +
                                     std::string(received.blob.begin(), received.blob.end()),
                                 "job " + received.jobId);
    }

    // Paces the requests: a used-up job is replaced at once, a refill is fetched no earlier
    // than earliestRefill after the job arrived, and a job is never kept past latestFetch. A
    // switch of pool, or a probe answer, ends the wait at once.
    void waitForNextFetch(std::size_t pool, SteadyTime receivedAt) {
        if (roster.current() != pool || (probeAnswers != nullptr && probeAnswers->waiting())) {
            return;
        }
        const EngineWake wake =
            engine.waitUntil(receivedAt + settings.latestFetch,
                             EngineWakeOn{.jobUsedUp = true, .refillWanted = true});
        if (wake == EngineWake::refillWanted) {
            engine.waitUntil(receivedAt + settings.earliestRefill, EngineWakeOn{.jobUsedUp = true});
        }
    }

    void takeSeed(PoolWork& work, const std::string& seedText) {
        // Before the pool's first key even an empty seed text is new: it must fail as a bad seed
        // rather than leave the workers signing with no key at all.
        if (work.keyTaken && seedText == work.seedText) {
            return;
        }
        std::array<unsigned char, 32> seed = decodePoolSeed(seedText);
        SeedWiper wiper(seed);
        const MiningKey key = deriveMiningKey(seed);
        work.key = key.signingSecretKey;
        // Said only when the same pool changed its seed; moving to another pool has its own line.
        if (work.keyTaken) {
            printStampedLine(log, kMiningKeySwitchedMessage);
        }
        work.seedText = seedText;
        work.keyTaken = true;
    }

    LocalSignEngine& engine;
    PoolRoster& roster;
    const WorkFetcherSettings& settings;
    std::atomic<std::int64_t>& currentHeight;
    std::atomic<std::int64_t>& lastWorkMs;
    std::ostream& log;
    ProbeAnswers* const probeAnswers;
    const Common::StopToken runStop;

    FailureLines lines;
    PoolExchange exchange;
    std::vector<PoolWork> pools;
};

}  // namespace

std::int64_t refillNonce(std::int64_t start, std::int64_t count) {
    // 3 * count overflows for counts above about 3.07e18; split count into quarters first.
    return start + (count / 4) * 3 + (count % 4) * 3 / 4;
}

Common::JsonValue localSignWorkRequest(const WorkFetcherSettings& settings) {
    return buildLocalSignWorkRequest(settings.address, settings.worker, settings.range,
                                     nextRequestId(), settings.minerSecret);
}

void runWorkFetcher(LocalSignEngine& engine, PoolRoster& roster,
                    const WorkFetcherSettings& settings, std::atomic<std::int64_t>& currentHeight,
                    std::atomic<std::int64_t>& lastWorkMs, std::ostream& log,
                    const Common::StopToken& stop, ProbeAnswers* probeAnswers) {
    WorkFetcher(engine, roster, settings, currentHeight, lastWorkMs, log, stop, probeAnswers).run();
}

}  // namespace Mining
