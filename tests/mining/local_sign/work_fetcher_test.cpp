/*
 * Runs runWorkFetcher against a ScriptedPool whose handler returns built JSON work replies, and
 * feeds the jobs into a real LocalSignEngine whose found shares FetcherRun records. Data flows
 * from the pool reply to the fetcher, then to the engine's worker threads, then to the share
 * callback, and finally into the tests, which check nonces, signatures, log lines and request
 * timing. The fetcher and the tests share the atomics height and lastWorkMs and the log stream.
 * FetcherRun starts the fetcher thread in its constructor, and stop() must end the engine before
 * the fetcher can be joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/string_tools.h"
#include "crypto/ml_dsa65.h"
#include "identity/mining_key.h"
#include "mining/local_sign/engine.h"
#include "mining/local_sign/work_fetcher.h"
#include "pow/self_test.h"
#include "pow/veltrane_power.h"
#include "tests/support/count_occurrences.h"
#include "tests/support/manual_clock_guard.h"
#include "tests/support/one_pool.h"
#include "tests/support/scripted_pool.h"
#include "tests/support/wait_until.h"

using namespace Pow;
using namespace Identity;
using namespace Mining;
using namespace TestSupport;
using namespace Tavrin;

namespace {

// The local-sign client is tested against a pool that closes each connection after its reply.
constexpr auto kOneRequestPerConnection = ScriptedPool::Connections::closeAfterReply;

// Sixty-four characters. Every request body must carry it unchanged under "secret".
const std::string kSecret(64, 'c');
// Both seeds are 64 hex digits, which fill the 32-byte seed in expectShareSignedBy. They differ,
// so moving from kSeedA to kSeedB counts as a key switch.
const std::string kSeedA = "11" + std::string(62, 'a');
const std::string kSeedB = "22" + std::string(62, 'b');

// Appends the hex of the first byte of each int i from 0 to 75. That gives 76 bytes, or 152 hex
// digits, which leaves room for the 4 nonce bytes at offset 39.
std::string blobHex() {
    std::string blob;
    for (int i = 0; i < 76; ++i) {
        blob += Common::toHex(&i, 1);
    }
    return blob;
}

// Builds one work reply. The nonces to hash are count values from start, written at byte offset
// 39. The default difficulty of 1 makes every hash a share, and a difficulty of 2^62 with 2^20
// nonces keeps a job unfinished and shareless for a whole test.
std::string workReply(const std::string& seed, const std::string& job, std::int64_t start,
                      std::int64_t count, std::int64_t height, std::int64_t difficulty = 1) {
    Common::JsonValue reply(Common::JsonValue::OBJECT);
    reply.set("protocol", "qor-localsign-v3");
    reply.set("seed", seed);
    reply.set("job", job);
    reply.set("count", count);
    reply.set("nonce_offset", 39);
    reply.set("start", start);
    reply.set("difficulty", difficulty);
    reply.set("hashing_blob", blobHex());
    reply.set("height", height);
    return reply.toString();
}

// Copies the job fields a share came from, so that its signature and pow can be checked again
// after the run.
struct FoundShare {
    std::string jobId;
    std::vector<unsigned char> blob;
    std::int64_t nonceOffset;
    std::int64_t nonce;
    Signature signature;
    Crypto::Hash pow;
};

// The fetcher settings of these tests, with the default pacing unless changed.
WorkFetcherSettings fetcherSettings(RetryBackoffSettings backoff = {.base = kFetchBackOff}) {
    // The fields are address, worker, count, secret and backoff, in that order. The first test
    // expects each request body to echo them, with count 4096.
    return WorkFetcherSettings{"QxAddress", "rig-7", 4096, kSecret, backoff};
}

// Runs on the worker thread for each share after it is recorded.
using ShareHook = std::function<void(const std::string& jobId, std::int64_t nonce)>;

// A real engine whose shares are recorded, with a fetcher thread against a scripted pool. Job
// ages and the fetcher's pacing are read on `clock`.
class FetcherRun {
  public:
    // Members are initialised in declaration order, and roster takes the address of log, so log
    // must stay declared above roster. The fetcher thread starts only in the body, after every
    // member exists.
    FetcherRun(std::uint16_t port, unsigned threads,
               WorkFetcherSettings fetchSettings = fetcherSettings(), ShareHook hook = nullptr,
               const Common::Clock& clock = Common::Clock::real())
        : factory(makeConnectionFactory(PoolEndpoint{false, "127.0.0.1", port, ""})),
          known(knownVector()),
          engine(
              threads,
              [this, hook](const LocalSignJob& job, std::int64_t nonce, const Signature& signature,
                           const Crypto::Hash& pow) {
                  {
                      // The lock lets found() copy shares from the test thread while workers
                      // append. The hook runs after the lock is released, so a hook that blocks,
                      // as in the pacing test, does not hold up found().
                      std::lock_guard<std::mutex> lock(sharesMutex);
                      shares.push_back(
                          {job.jobId, job.hashingBlob, job.nonceOffset, nonce, signature, pow});
                  }
                  if (hook) {
                      hook(job.jobId, nonce);
                  }
              },
              known.headerDigest, known.signature, known.expectedHash, clock),
          settings(std::move(fetchSettings)),
          roster(onePool(factory), PoolRosterSettings{.log = &log}) {
        // No run stops this fetcher: the engine's stop ends it.
        fetcher = std::thread([this] {
            // The fetcher writes height and lastWorkMs, and the tests poll them to learn which
            // reply is in place.
            runWorkFetcher(engine, roster, settings, height, lastWorkMs, log, Common::StopToken{});
        });
    }
    // Joins the threads before the members they use are destroyed. A std::thread that is still
    // joinable at destruction ends the program.
    ~FetcherRun() { stop(); }

    // The fetcher has no stop token of its own, so the engine must be stopped first or the join
    // below would wait forever.
    void stop() {
        engine.stop();
        if (fetcher.joinable()) {
            fetcher.join();
        }
        engine.join();
    }

    // Returns a copy taken under the lock, so callers can iterate it while workers keep appending.
    std::vector<FoundShare> found() {
        std::lock_guard<std::mutex> lock(sharesMutex);
        return shares;
    }

    ConnectionFactory factory;
    KnownVector known;
    LocalSignEngine engine;
    WorkFetcherSettings settings;
    std::atomic<std::int64_t> height{0};
    // Holds -1 until the fetcher writes it, and the first test expects a non-negative value once
    // work has arrived.
    std::atomic<std::int64_t> lastWorkMs{-1};
    std::ostringstream log;
    PoolRoster roster;
    std::thread fetcher;
    std::mutex sharesMutex;
    std::vector<FoundShare> shares;
};

// The share's signature must verify under the key derived from `seedHex`, and its pow must be
// the proof-of-work hash of its header and signature.
void expectShareSignedBy(const FoundShare& share, const std::string& seedHex) {
    // Rebuilds exactly what the worker hashed. The derived key's public half checks the signature,
    // and the pow is recomputed from the same header.
    std::array<unsigned char, 32> seed{};
    Common::fromHex(seedHex, seed.data(), seed.size());
    const MiningKey key = deriveMiningKey(seed);
    std::vector<unsigned char> blob = share.blob;
    for (int i = 0; i < 4; ++i) {
        // Writes the nonce low byte first. For example, nonce 201 gives the bytes 201, 0, 0, 0 at
        // offsets 39 to 42.
        blob[share.nonceOffset + i] = static_cast<unsigned char>(share.nonce >> (8 * i));
    }
    const HeaderDigest header = headerDigest(blob.data(), blob.size());
    const HeaderDigest message = signingMessage(header);
    EXPECT_TRUE(Crypto::mlDsa65Verify(key.signingPublicKey.data(), message.data(), message.size(),
                                      share.signature.data(), share.signature.size()))
        << share.jobId << " nonce " << share.nonce;
    Crypto::Hash pow{};
    ASSERT_TRUE(veltranePowerHash(header, share.signature.data(), share.signature.size(), pow));
    EXPECT_EQ(pow, share.pow);
}

// Four replies arrive in turn: j1 with nonces 10 to 12, j2 with 100 and 101, j3 with 200 to 202
// under seed B, and j4, which is too hard to yield shares. That makes 3 + 2 + 3 = 8 shares and one
// switch from A to B.
TEST(LocalSignWorkFetcher, JobsAndKeySwitchesReachTheEngine) {
    std::atomic<int> calls{0};
    ScriptedPool pool(
        [&](const ScriptedRequest&) {
            switch (++calls) {
                case 1:
                    return ScriptedReply{200, "application/json",
                                         workReply(kSeedA, "j1", 10, 3, 501)};
                case 2:
                    return ScriptedReply{200, "application/json",
                                         workReply(kSeedA, "j2", 100, 2, 502)};
                case 3:
                    return ScriptedReply{200, "application/json",
                                         workReply(kSeedB, "j3", 200, 3, 503)};
                default:
                    // Difficulty so high that the rest of the run finds nothing.
                    return ScriptedReply{
                        200, "application/json",
                        workReply(kSeedB, "j4", 0, 1 << 20, 504, std::int64_t{1} << 62)};
            }
        },
        kOneRequestPerConnection);
    FetcherRun run(pool.port(), 2);
    ASSERT_TRUE(pool.waitForRequests("/work", 4, 60000));
    // The fourth job is in place once the height says so.
    for (int i = 0; i < 100 && run.height.load() != 504; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.stop();

    EXPECT_EQ(run.height.load(), 504);
    EXPECT_GE(run.lastWorkMs.load(), 0);
    // Only the move to kSeedB is a switch. Replies that repeat the current seed add no line.
    EXPECT_EQ(TestSupport::countOccurrences(run.log.str(),
                                            "  pool assigned a new mining key; switched\n"),
              1u)
        << run.log.str();

    // Every nonce of the three short jobs was hashed once, with difficulty 1 every one a share.
    std::map<std::string, std::set<std::int64_t>> nonces;
    for (const FoundShare& share : run.found()) {
        nonces[share.jobId].insert(share.nonce);
        // Jobs j3 and j4 came with kSeedB, so their shares must verify under that key and no
        // other.
        expectShareSignedBy(share, share.jobId == "j3" || share.jobId == "j4" ? kSeedB : kSeedA);
    }
    EXPECT_EQ(nonces["j1"], (std::set<std::int64_t>{10, 11, 12}));
    EXPECT_EQ(nonces["j2"], (std::set<std::int64_t>{100, 101}));
    EXPECT_EQ(nonces["j3"], (std::set<std::int64_t>{200, 201, 202}));
    // The total of 8 equals the three short jobs alone, so j4 added no share.
    EXPECT_EQ(run.found().size(), 8u);

    for (const ScriptedRequest& request : pool.requests("/work")) {
        const Common::JsonValue& body = request.body;
        // Each body has exactly the four settings fields plus a request_id.
        EXPECT_EQ(body.size(), 5u);
        EXPECT_EQ(body["address"].getString(), "QxAddress");
        EXPECT_EQ(body["worker"].getString(), "rig-7");
        EXPECT_EQ(body["count"].getInteger(), 4096);
        EXPECT_EQ(body["secret"].getString(), kSecret);
        EXPECT_NE(body["request_id"].getString().find('-'), std::string::npos);
    }
    const auto requests = pool.requests("/work");
    // Request ids differ from one request to the next, so one value reused for every request would
    // fail here.
    EXPECT_NE(requests[0].body["request_id"].getString(),
              requests[1].body["request_id"].getString());
}

// The first reply carries kSeedA but an unusable hashing_blob, so it fails after its seed has been
// taken. Later replies with the same seed must then cause no switch line, and the failed job "j"
// must never be mined.
TEST(LocalSignWorkFetcher, KeyFromAReplyThatFailsLaterStaysInPlace) {
    std::atomic<int> calls{0};
    ScriptedPool pool(
        [&](const ScriptedRequest&) {
            if (++calls == 1) {
                Common::JsonValue reply =
                    Common::JsonValue::fromString(workReply(kSeedA, "j", 0, 2, 1));
                reply.set("hashing_blob", "abc");
                return ScriptedReply{200, "application/json", reply.toString()};
            }
            std::string job = "j";
            // Names each later job by its call number (j2, j3 and so on), so that none repeats a
            // name. The last test shows that a repeated name is refused.
            job += std::to_string(calls.load());
            return ScriptedReply{200, "application/json", workReply(kSeedA, job, 0, 2, 1)};
        },
        kOneRequestPerConnection);
    FetcherRun run(pool.port(), 1);
    ASSERT_TRUE(pool.waitForRequests("/work", 3, 30000));
    run.stop();
    // Same seed text after the failure: no switch line, only the failure's own line, and the
    // shares verify under the key.
    const std::string log = run.log.str();
    // Only one line is allowed in the log, the failure of the first reply.
    EXPECT_EQ(TestSupport::countOccurrences(log, "\n"), 1u) << log;
    EXPECT_EQ(TestSupport::countOccurrences(log, "; reconnecting\n"), 1u) << log;
    ASSERT_FALSE(run.found().empty());
    for (const FoundShare& share : run.found()) {
        EXPECT_NE(share.jobId, "j");
        expectShareSignedBy(share, kSeedA);
    }
}

// Short pauses so that runs of failures fit in a test: 20 ms doubling up to 160 ms.
constexpr RetryBackoffSettings kQuickBackoff{
    std::chrono::milliseconds(20), std::chrono::milliseconds(160), std::chrono::seconds(10)};

// Each case fails ten times in a row and then succeeds with height 9. The cases are an HTTP error,
// a wrong protocol, an empty seed and a dropped connection. With 0 engine threads nothing is
// hashed, so only the failures drive the requests.
TEST(LocalSignWorkFetcher, FirstFailureAndEveryFifthPrintALineWithGrowingPauses) {
    auto withProtocol = [](const std::string& protocol) {
        Common::JsonValue reply = Common::JsonValue::fromString(workReply(kSeedA, "j", 0, 8, 1));
        reply.set("protocol", protocol);
        return reply.toString();
    };
    auto withSeed = [](const std::string& seed) { return workReply(seed, "j", 0, 8, 1); };
    struct Case {
        int status;
        std::string body;
        bool dropConnection;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back(Case{503, "{\"error\":\"busy\"}", false, "pool HTTP 503 busy"});
    cases.push_back(Case{200, withProtocol("qor-presigned-v2"), false, "unexpected pool work"});
    cases.push_back(Case{200, withSeed(""), false, "bad seed from pool"});
    // The dropped connection has no message of its own, so only the generic line ending is counted
    // for it.
    cases.push_back(Case{200, "", true, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::atomic<int> failures{10};
        ScriptedPool pool(
            [&](const ScriptedRequest&) {
                // The post-decrement makes calls 1 to 10 fail and call 11 succeed.
                return failures-- > 0
                           ? ScriptedReply{c.status, "application/json", c.body, c.dropConnection}
                           : ScriptedReply{
                                 200, "application/json",
                                 workReply(kSeedA, "j", 0, 1 << 20, 9, std::int64_t{1} << 62)};
            },
            kOneRequestPerConnection);
        FetcherRun run(pool.port(), 0, fetcherSettings(kQuickBackoff));
        ASSERT_TRUE(pool.waitForRequests("/work", 11, 10000));
        ASSERT_TRUE(TestSupport::waitUntil([&] { return run.height.load() == 9; }, 5000));
        const auto requests = pool.requests("/work");
        run.stop();
        // Pauses of at least 20 ms, then 20..40, 40..80 and from the fourth on 80..160 ms.
        const std::int64_t least[] = {20, 20, 40, 80, 80, 80, 80, 80, 80, 80};
        for (int i = 0; i < 10; ++i) {
            // receivedAt differences are in nanoseconds, hence the factor of 1,000,000 on the
            // millisecond bounds.
            EXPECT_GE(requests[i + 1].receivedAt - requests[i].receivedAt, least[i] * 1'000'000)
                << "pause " << i;
        }
        // Failures 1, 5 and 10 of the run print a line each.
        const std::string log = run.log.str();
        // Failures 1, 5 and 10 each print a line, and no other line may appear.
        EXPECT_EQ(TestSupport::countOccurrences(log, "\n"), 3u) << log;
        EXPECT_EQ(TestSupport::countOccurrences(log, "; reconnecting\n"), 3u) << log;
        if (!c.message.empty()) {
            EXPECT_EQ(TestSupport::countOccurrences(log, "  " + c.message + "; reconnecting\n"), 3u)
                << log;
        }
    }
}

// Calls 1 to 4 fail, call 5 gives a one-nonce job that the single thread uses up, calls 6 to 9
// fail, and call 10 succeeds. Each run of four prints only its first failure.
TEST(LocalSignWorkFetcher, ASuccessStartsANewRunOfFailures) {
    std::atomic<int> calls{0};
    ScriptedPool pool(
        [&](const ScriptedRequest&) {
            const int call = ++calls;
            // Four failures, a success whose short job is used up at once, four more failures.
            if (call == 5) {
                return ScriptedReply{200, "application/json", workReply(kSeedA, "j", 0, 1, 3)};
            }
            if (call <= 9) {
                return ScriptedReply{503, "application/json", "{\"error\":\"busy\"}"};
            }
            return ScriptedReply{200, "application/json",
                                 workReply(kSeedA, "k", 0, 1 << 20, 4, std::int64_t{1} << 62)};
        },
        kOneRequestPerConnection);
    FetcherRun run(pool.port(), 1, fetcherSettings(kQuickBackoff));
    ASSERT_TRUE(pool.waitForRequests("/work", 10, 30000));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return run.height.load() == 4; }, 5000));
    run.stop();
    // Only the first failure of each run prints; neither run reaches a fifth.
    const std::string log = run.log.str();
    EXPECT_EQ(TestSupport::countOccurrences(log, "  pool HTTP 503 busy; reconnecting\n"), 2u)
        << log;
    EXPECT_EQ(TestSupport::countOccurrences(log, "\n"), 2u) << log;
}

// The first reply is a 503 with a Retry-After header of 1 second. The second request must then
// come at least 1 s later, far beyond the 20 ms backoff base, so the header sets the pause.
TEST(LocalSignWorkFetcher, RetryAfterOfABusyPoolIsHonouredUpToTenSeconds) {
    std::atomic<int> calls{0};
    ScriptedPool pool(
        [&](const ScriptedRequest&) {
            if (++calls == 1) {
                return ScriptedReply{503,   "application/json",  "{}", false,
                                     false, "Retry-After: 1\r\n"};
            }
            return ScriptedReply{200, "application/json",
                                 workReply(kSeedA, "k", 0, 1 << 20, 4, std::int64_t{1} << 62)};
        },
        kOneRequestPerConnection);
    FetcherRun run(pool.port(), 0, fetcherSettings(kQuickBackoff));
    ASSERT_TRUE(pool.waitForRequests("/work", 2, 10000));
    const auto requests = pool.requests("/work");
    run.stop();
    EXPECT_GE(requests[1].receivedAt - requests[0].receivedAt, 1'000'000'000);
}

// Checks that the refill nonce is start plus floor(3·count/4). The test computes this in 128 bits
// because 3·count overflows int64 for the large cases.
TEST(LocalSignWorkFetcher, RefillNonceHoldsForTheLargestCounts) {
    struct Case {
        std::int64_t start;
        std::int64_t count;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {0, 1},   {0, 4},       {10, 7},      {0, std::int64_t{1} << 62},
        {0, max}, {5, max - 5}, {max - 3, 3}, {1'000'000, 3'100'000'000'000'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.count));
        const __int128 expected = static_cast<__int128>(c.start) + (__int128{3} * c.count) / 4;
        EXPECT_EQ(static_cast<__int128>(refillNonce(c.start, c.count)), expected);
    }
    EXPECT_EQ(refillNonce(0, std::int64_t{1} << 62), std::int64_t{3} << 60);
    // For count max = 2^63-1: 3·max = 27670116110564327421, and dividing by 4 floors to
    // 6917529027641081855.
    EXPECT_EQ(refillNonce(0, max), 6'917'529'027'641'081'855);
}

// The pacing is read on a manual clock: each request is stamped with the clock's time, and the
// clock is held a nanosecond short of each limit before it reaches it.
TEST(LocalSignWorkFetcher, RequestsArePacedByTheJobsStateWithinTheSettingsLimits) {
    constexpr auto kEarliestRefill = std::chrono::seconds(8);
    constexpr auto kLatestFetch = std::chrono::seconds(15);
    Common::ManualClock clock;
    ManualClockGuard guard(clock);
    std::mutex stampsMutex;
    std::vector<Common::SteadyTime> stamps;
    ScriptedPool pool(
        [&](const ScriptedRequest&) {
            // The position in stamps is the call number, and the index and the push happen under
            // one lock so the two cannot disagree.
            std::size_t call = 0;
            {
                std::lock_guard<std::mutex> lock(stampsMutex);
                stamps.push_back(clock.now());
                call = stamps.size();
            }
            switch (call) {
                // Its 2^20 nonces at a difficulty of 2^62 last far beyond the test, so only
                // kLatestFetch can end this job.
                case 1:  // never wants a refill in the test: kept until the latest fetch
                    return ScriptedReply{
                        200, "application/json",
                        workReply(kSeedA, "quiet", 0, 1 << 20, 1, std::int64_t{1} << 62)};
                // Two nonces, with the hook holding the worker inside the first share, so the job
                // wants a refill but is not used up until released.
                case 2:  // wants a refill at its first pair, used up only once released
                    return ScriptedReply{200, "application/json",
                                         workReply(kSeedA, "refill", 0, 2, 2)};
                case 3:  // one nonce: wants a refill and is used up after one hash
                    return ScriptedReply{200, "application/json",
                                         workReply(kSeedA, "short", 0, 1, 3)};
                default:
                    return ScriptedReply{
                        200, "application/json",
                        workReply(kSeedA, "rest", 0, 1 << 20, 4, std::int64_t{1} << 62)};
            }
        },
        kOneRequestPerConnection);
    WorkFetcherSettings settings = fetcherSettings();
    settings.earliestRefill = kEarliestRefill;
    settings.latestFetch = kLatestFetch;
    // The worker stays in the "refill" job's first share until the next request is in.
    std::atomic<bool> released{false};
    // A worker parks in its first "refill" share until released, which holds the second job in the
    // refill-wanted state while the clock moves.
    FetcherRun run(
        pool.port(), 1, settings,
        [&](const std::string& jobId, std::int64_t) {
            if (jobId == "refill") {
                TestSupport::waitUntil([&] { return released.load(); }, 10000);
            }
        },
        clock);
    // Moves the clock to a nanosecond before `limit` after the job of `height` arrived, lets the
    // fetcher see it, then onto the limit.
    auto holdShortOfThenReach = [&](std::int64_t height, std::chrono::nanoseconds limit) {
        ASSERT_TRUE(TestSupport::waitUntil([&] { return run.height.load() == height; }, 10000));
        clock.advance(limit - std::chrono::nanoseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(pool.requests("/work").size(), static_cast<std::size_t>(height))
            << "asked for work a nanosecond before " << limit.count() << " ns";
        clock.advance(std::chrono::nanoseconds(1));
    };

    ASSERT_TRUE(pool.waitForRequests("/work", 1, 10000));
    holdShortOfThenReach(1, kLatestFetch);
    ASSERT_TRUE(pool.waitForRequests("/work", 2, 10000));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return run.engine.refillIsWanted(); }, 10000));
    holdShortOfThenReach(2, kEarliestRefill);
    // Request 3 comes 8 s after the second job, not 15 s, so a wanted refill is governed by
    // kEarliestRefill.
    ASSERT_TRUE(pool.waitForRequests("/work", 3, 10000))
        << "a wanted refill waited for the latest fetch";
    // Releasing the worker lets it finish "refill" and then use up the one-nonce "short" job.
    released.store(true);
    // The clock stands still from here: a used-up job is replaced without any wait.
    ASSERT_TRUE(pool.waitForRequests("/work", 4, 10000))
        << "a used-up job waited for the earliest refill";
    // The pool records a request before its handler stamps it.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(stampsMutex);
            return stamps.size() >= 4;
        },
        10000));
    run.stop();
    std::lock_guard<std::mutex> lock(stampsMutex);
    ASSERT_GE(stamps.size(), 4u);
    // The clock moves only through these advances, so the gaps must match the limits exactly, to
    // the nanosecond.
    EXPECT_EQ(stamps[1] - stamps[0], kLatestFetch);
    EXPECT_EQ(stamps[2] - stamps[1], kEarliestRefill);
    EXPECT_EQ(stamps[3] - stamps[2], std::chrono::nanoseconds(0));
}

// With 0 threads the job is never used up, so the fetcher waits for the latest fetch. stop() must
// break that wait within 1 s and send no second request.
TEST(LocalSignWorkFetcher, StopWhileWaitingEndsWithoutAnotherRequest) {
    ScriptedPool pool(
        [](const ScriptedRequest&) {
            return ScriptedReply{200, "application/json", workReply(kSeedA, "j", 0, 1 << 20, 1)};
        },
        kOneRequestPerConnection);
    FetcherRun run(pool.port(), 0);
    ASSERT_TRUE(pool.waitForRequests("/work", 1, 5000));
    // Gives the fetcher time to take the job and enter its wait before stop() is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Common::SteadyTime before = Common::steadyNow();
    run.stop();
    EXPECT_LT(Common::steadyNow() - before, std::chrono::seconds(1));
    EXPECT_EQ(pool.requests("/work").size(), 1u);
}

}  // namespace

namespace {

// Calls 1 and 2 send the same job j. Call 3 sends j with the same range but a different 152-digit
// blob, and the fetcher must refuse only call 2, logging one repeat line.
TEST(LocalSignWorkFetcher, AReplyRepeatingAMinedJobIsNotMinedTwice) {
    std::atomic<int> calls{0};
    const std::string first = workReply(kSeedA, "j", 0, 2, 1);
    // The same name and range again, with another blob: a pool that restarted, new work.
    Common::JsonValue renamed = Common::JsonValue::fromString(first);
    renamed.set("hashing_blob", std::string(152, 'e'));
    ScriptedPool pool(
        [&](const ScriptedRequest&) {
            switch (++calls) {
                case 1:
                case 2:
                    return ScriptedReply{200, "application/json", first};
                case 3:
                    return ScriptedReply{200, "application/json", renamed.toString()};
                default:
                    return ScriptedReply{
                        200, "application/json",
                        workReply(kSeedA, "rest", 0, 1 << 20, 2, std::int64_t{1} << 62)};
            }
        },
        kOneRequestPerConnection);
    // The quick backoff keeps the pause after the refused repeat short.
    FetcherRun run(pool.port(), 1, fetcherSettings(kQuickBackoff));
    ASSERT_TRUE(pool.waitForRequests("/work", 4, 30000));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return run.height.load() == 2; }, 10000));
    run.stop();
    // Two nonces of the first job and two of the renamed one: the repeat was refused.
    std::map<std::string, int> sharesPerBlob;
    for (const FoundShare& share : run.found()) {
        EXPECT_EQ(share.jobId, "j");
        // Groups shares by the first 4 blob bytes, which lie before the nonce bytes at offset 39,
        // so they tell the two blobs apart.
        ++sharesPerBlob[Common::toHex(share.blob.data(), 4)];
    }
    EXPECT_EQ(sharesPerBlob.size(), 2u);
    for (const auto& [blob, count] : sharesPerBlob) {
        // Each blob yields the two shares of nonces 0 and 1, so the blob of call 3 was mined while
        // call 2 added nothing.
        EXPECT_EQ(count, 2) << blob;
    }
    EXPECT_EQ(
        TestSupport::countOccurrences(run.log.str(), "  pool sent job j again; reconnecting\n"), 1u)
        << run.log.str();
}

}  // namespace
