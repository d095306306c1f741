/*
 * Handles the pool's work and share requests behind the simulator. A work request starts a
 * local-sign job when its body has "secret", and a presigned batch otherwise. A share request goes
 * to the checker for its job id, or, when the id is unknown, to the mode its "finished" flag
 * implies. One mutex guards the settings, the job tables and the counters. Each handler copies
 * what it needs under the lock, signs or checks on the verifier threads without it, and then locks
 * again to record the outcomes. Blobs, seeds and signing randomness are derived from the settings
 * secret with SHA3/SHAKE, so the same settings produce the same jobs.
 */
#include "tools/pool_simulator/simulated_pool.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include "common/steady_clock.h"
#include "common/string_tools.h"
#include "crypto/fips202.h"
#include "crypto/ml_dsa65.h"
#include "pool/packed_work.h"
#include "pool/pool_messages.h"
#include "pow/veltrane_power.h"
#include "tools/pool_simulator/base64_encode.h"

using Common::JsonValue;
using namespace Tavrin;

namespace PoolSimulation {

namespace {

// The error message in presignedWork quotes this bound as "1..512", so the two must change
// together.
constexpr int64_t kMaxPresignedCount = 512;
// The error message in localSignShare quotes this bound as "1 to 16".
constexpr std::size_t kMaxLocalShares = 16;
// Every derived input starts with this prefix, followed by a tag and "/".
constexpr const char* kDomain = "qor-pool-simulator/";

// Throws when the object does not have exactly these members.
void requireMembers(const JsonValue& body, const std::set<std::string>& names) {
    // The first loop rejects any extra member and the second rejects any missing one, so only an
    // object with exactly these names passes.
    for (const auto& [name, value] : body.getObject()) {
        if (names.count(name) == 0) {
            throw std::runtime_error("unexpected member " + name);
        }
    }
    for (const std::string& name : names) {
        if (!body.contains(name)) {
            throw std::runtime_error("missing member " + name);
        }
    }
}

bool isLowerHex(const std::string& text) {
    // An empty string also passes, so callers check the length before calling this.
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

PoolReply jsonReply(const JsonValue& body) {
    return {200, "application/json", body.toString()};
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return Common::millisecondsOf(Common::steadyNow() - start);
}

// Waits for one check; every check is waited for, even when one of them throws.
std::string outcomeOf(std::future<std::string>& check) {
    // get() blocks until the check finishes. An exception becomes a reason string, so one failing
    // check does not abandon the futures that are still running.
    try {
        const std::string reason = check.get();
        return reason.empty() ? "accepted" : reason;
    } catch (const std::exception& error) {
        return std::string("check failed: ") + error.what();
    }
}

}  // namespace

// derive reads settings.secret here, so settings must be initialized before recordSigner.
SimulatedPool::SimulatedPool(SimulatorSettings initial, unsigned verifierThreads)
    : settings(std::move(initial)),
      verifiers(verifierThreads),
      recordSigner(derive("presign-key", settings.secret)) {}

std::array<unsigned char, 32> SimulatedPool::derive(const std::string& tag,
                                                    const std::string& data) const {
    // For example, tag "seed" and data "x" hash the text "qor-pool-simulator/seed/x".
    const std::string input = kDomain + tag + "/" + data;
    std::array<unsigned char, 32> out;
    Crypto::sha3_256(input.data(), input.size(), out.data());
    return out;
}

PoolReply SimulatedPool::work(const JsonValue& body, bool wrongProtocol) {
    {
        // The request is counted and its id recorded before any validation, so malformed requests
        // also appear in stats.
        Common::MutexLock lock(mutex);
        ++workRequests;
        if (body.isObject() && body.contains("request_id") && body["request_id"].isString()) {
            requestIds.push_back(body["request_id"].getString());
        }
    }
    try {
        if (!body.isObject()) {
            throw std::runtime_error("work request is not an object");
        }
        return body.contains("secret") ? localSignWork(body, wrongProtocol)
                                       : presignedWork(body, wrongProtocol);
    } catch (const std::exception& error) {
        return malformed(std::string("work request: ") + error.what());
    }
}

PoolReply SimulatedPool::localSignWork(const JsonValue& body, bool wrongProtocol) {
    requireMembers(body, {"address", "count", "request_id", "secret", "worker"});
    // The results are discarded; the calls only make a non-string address or worker throw.
    body["address"].getString();
    body["worker"].getString();
    const int64_t requested = body["count"].getInteger();
    const std::string& secret = body["secret"].getString();
    if (requested < 1) {
        throw std::runtime_error("count below 1");
    }
    if (secret.size() != 64 || !isLowerHex(secret)) {
        throw std::runtime_error("secret is not 64 lowercase hex digits");
    }

    // The settings are copied under the lock, so a concurrent control change cannot alter this job
    // halfway through.
    SimulatorSettings current;
    uint64_t epoch = 0;
    uint64_t jobNumber = 0;
    {
        Common::MutexLock lock(mutex);
        current = settings;
        epoch = seedEpoch;
        jobNumber = ++nextJob;
    }
    // The seed depends on the settings secret, the seed epoch and the miner's secret. rotateSeeds
    // therefore changes the seed for every miner secret.
    const auto seed = derive("seed", current.secret + "/" + std::to_string(epoch) + "/" + secret);
    const std::string seedHex = Common::toHex(seed.data(), seed.size());

    std::shared_ptr<const MinerPublicKey> publicKey;
    {
        Common::MutexLock lock(mutex);
        const auto known = keysBySeed.find(seedHex);
        if (known != keysBySeed.end()) {
            publicKey = known->second;
        }
    }
    // The key is derived outside the lock. Two concurrent requests may both derive it, and emplace
    // below keeps the first one stored.
    if (!publicKey) {
        publicKey = std::make_shared<const MinerPublicKey>(minerPublicKey(seed));
    }

    LocalJob job;
    job.publicKey = publicKey;
    job.blob.resize(static_cast<std::size_t>(current.blobSize));
    const std::string blobInput =
        std::string(kDomain) + "blob/" + current.secret + "/" + std::to_string(jobNumber);
    Crypto::shake256(blobInput.data(), blobInput.size(), job.blob.data(), job.blob.size());
    job.nonceOffset = current.nonceOffset;
    job.start = current.start;
    // A positive range in the settings overrides the count the miner asked for. With range 0 and a
    // request for 1000, the job covers 1000 nonces.
    job.count = current.range > 0 ? current.range : requested;
    job.difficulty = current.difficulty;
    const std::string jobId = "ls-" + std::to_string(jobNumber);

    JsonValue reply(JsonValue::OBJECT);
    reply.set("count", JsonValue(job.count));
    reply.set("difficulty", JsonValue(job.difficulty));
    reply.set("hashing_blob", JsonValue(Common::toHex(job.blob.data(), job.blob.size())));
    reply.set("height", JsonValue(current.height));
    reply.set("job", JsonValue(jobId));
    reply.set("nonce_offset", JsonValue(job.nonceOffset));
    reply.set("protocol", JsonValue(wrongProtocol ? "qor-localsign-v0" : kLocalSignProtocol));
    reply.set("seed", JsonValue(seedHex));
    reply.set("start", JsonValue(job.start));
    // A wrong-protocol job is never stored, so shares sent for it are answered "unknown job".
    if (!wrongProtocol) {
        Common::MutexLock lock(mutex);
        keysBySeed.emplace(seedHex, publicKey);
        seeds.insert(seedHex);
        localJobs.emplace(jobId, std::move(job));
    }
    return jsonReply(reply);
}

PoolReply SimulatedPool::presignedWork(const JsonValue& body, bool wrongProtocol) {
    const auto started = Common::steadyNow();
    requireMembers(body, {"address", "count", "encoding", "request_id", "worker"});
    body["address"].getString();
    body["worker"].getString();
    const int64_t count = body["count"].getInteger();
    const std::string& encoding = body["encoding"].getString();
    if (count < 1 || count > kMaxPresignedCount) {
        throw std::runtime_error("count outside 1..512");
    }

    SimulatorSettings current;
    uint64_t batchNumber = 0;
    {
        Common::MutexLock lock(mutex);
        current = settings;
        batchNumber = ++nextBatch;
    }
    // Every record is signed on the verifier threads, in parallel.
    std::vector<std::future<std::string>> signing;
    // Each record's blob and randomness come from secret/batch/index, so the same settings and
    // batch number reproduce identical records.
    for (int64_t i = 0; i < count; ++i) {
        const std::string name =
            current.secret + "/" + std::to_string(batchNumber) + "/" + std::to_string(i);
        signing.push_back(verifiers.submit<std::string>([this, name] {
            std::vector<unsigned char> blob(76);
            const std::string input = std::string(kDomain) + "record/" + name;
            Crypto::shake256(input.data(), input.size(), blob.data(), blob.size());
            return recordSigner.makeRecord(blob, derive("record-rnd", name));
        }));
    }
    auto records = std::make_shared<std::string>();
    records->reserve(static_cast<std::size_t>(count) * kWorkRecordSize);
    // The results are appended in submission order, so record i sits at offset i *
    // kWorkRecordSize. If any signing throws, get() rethrows and work() answers malformed.
    for (auto& record : signing) {
        *records += record.get();
    }
    const std::string jobId = "ps-" + std::to_string(batchNumber);

    JsonValue reply(JsonValue::OBJECT);
    reply.set("count", JsonValue(count));
    reply.set("difficulty", JsonValue(current.presignedDifficulty));
    reply.set("height", JsonValue(current.height));
    reply.set("job", JsonValue(jobId));
    reply.set("protocol", JsonValue(wrongProtocol ? "qor-presigned-v0" : kPresignedProtocol));
    reply.set("server_ms", JsonValue(millisecondsSince(started)));
    // Only stored batches count as in flight. Answering a batch decrements inFlight in
    // presignedShare.
    if (!wrongProtocol) {
        Common::MutexLock lock(mutex);
        batches.emplace(jobId, Batch{records, count, current.presignedDifficulty, false});
        ++inFlight;
        peakInFlight = std::max(peakInFlight, inFlight);
    }
    // The packed envelope is sent only when both the settings and the request ask for it.
    // Otherwise the records are base64 text under "work".
    if (current.packed && encoding == "packed") {
        return {200, kPackedWorkContentType, packWorkEnvelope(reply.toString(), *records)};
    }
    reply.set("work", JsonValue(base64Encode(*records)));
    return jsonReply(reply);
}

PoolReply SimulatedPool::share(const JsonValue& body, bool staleReply) {
    {
        Common::MutexLock lock(mutex);
        ++shareRequests;
    }
    try {
        if (!body.isObject()) {
            throw std::runtime_error("share request is not an object");
        }
        requireMembers(body, {"finished", "job", "shares"});
        // getArray throws when "shares" is not an array, and that throw turns into a malformed
        // reply.
        const std::size_t shareCount = body["shares"].getArray().size();
        {
            Common::MutexLock lock(mutex);
            maxSharesPerRequest = std::max<uint64_t>(maxSharesPerRequest, shareCount);
        }
        // A job that is not a string becomes the empty id, which matches no stored job.
        const std::string jobId = body["job"].isString() ? body["job"].getString() : "";
        bool localSign = false;
        bool known = false;
        {
            Common::MutexLock lock(mutex);
            localSign = localJobs.count(jobId) != 0;
            known = localSign || batches.count(jobId) != 0;
        }
        if (!known) {
            // The body shape tells which mode the miner thinks it is in.
            localSign = !body["finished"].getBool();
        }
        return localSign ? localSignShare(body, jobId) : presignedShare(body, jobId, staleReply);
    } catch (const std::exception& error) {
        return malformed(std::string("share request: ") + error.what());
    }
}

PoolReply SimulatedPool::localSignShare(const JsonValue& body, const std::string& jobId) {
    if (body["finished"].getBool()) {
        throw std::runtime_error("finished must be false");
    }
    // share() tolerated a non-string job, but this mode requires a string and throws otherwise.
    body["job"].getString();
    const JsonValue::Array& shares = body["shares"].getArray();
    if (shares.empty() || shares.size() > kMaxLocalShares) {
        throw std::runtime_error("1 to 16 shares expected");
    }
    struct Candidate {
        int64_t nonce;
        std::vector<unsigned char> signature;
        Crypto::Hash pow;
        std::string outcome;  // "" while it still needs the full check
    };
    std::vector<Candidate> candidates;
    for (const JsonValue& share : shares) {
        requireMembers(share, {"nonce", "pow", "signature"});
        Candidate candidate{share["nonce"].getInteger(), {}, {}, ""};
        const std::string& signatureHex = share["signature"].getString();
        const std::string& powHex = share["pow"].getString();
        // An encoding failure sets the outcome now, so the loop below skips the check for that
        // candidate.
        if (signatureHex.size() != 2 * Pow::kSignatureSize || !isLowerHex(signatureHex) ||
            !Common::fromHex(signatureHex, candidate.signature)) {
            candidate.outcome = "bad signature encoding";
        } else if (powHex.size() != 64 || !isLowerHex(powHex)) {
            candidate.outcome = "bad pow encoding";
        } else {
            Common::fromHex(powHex, candidate.pow.data(), candidate.pow.size());
        }
        candidates.push_back(std::move(candidate));
    }

    LocalJob snapshot;
    bool knownJob = false;
    {
        Common::MutexLock lock(mutex);
        const auto job = localJobs.find(jobId);
        if (job != localJobs.end()) {
            knownJob = true;
            snapshot.publicKey = job->second.publicKey;
            snapshot.blob = job->second.blob;
            snapshot.nonceOffset = job->second.nonceOffset;
            snapshot.start = job->second.start;
            snapshot.count = job->second.count;
            snapshot.difficulty = job->second.difficulty;
        }
    }
    std::vector<std::future<std::string>> checks(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        Candidate& candidate = candidates[i];
        if (!candidate.outcome.empty()) {
            continue;
        }
        if (!knownJob) {
            candidate.outcome = "unknown job";
        } else if (candidate.nonce < snapshot.start ||
                   candidate.nonce - snapshot.start >= snapshot.count) {
            candidate.outcome = "nonce out of range";
        } else {
            // Duplicates are told apart only once a share has passed every check, so a
            // tampered copy of an accepted share is rejected for what is wrong with it.
            checks[i] = verifiers.submit<std::string>([&snapshot, &candidate] {
                return checkLocalSignShare(*snapshot.publicKey, snapshot.blob,
                                           static_cast<std::size_t>(snapshot.nonceOffset),
                                           candidate.nonce, candidate.signature, candidate.pow,
                                           static_cast<uint64_t>(snapshot.difficulty));
            });
        }
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Entries that were skipped keep a default future, for which valid() is false, and their
        // outcome is already set.
        if (checks[i].valid()) {
            candidates[i].outcome = outcomeOf(checks[i]);
        }
    }

    JsonValue results(JsonValue::ARRAY);
    int64_t acceptedHere = 0;
    int64_t rejectedHere = 0;
    int64_t duplicatesHere = 0;
    {
        Common::MutexLock lock(mutex);
        for (Candidate& candidate : candidates) {
            if (candidate.outcome == "accepted") {
                // Accepted before (here, earlier in this request, or by a concurrent one).
                if (!localJobs[jobId].acceptedNonces.insert(candidate.nonce).second) {
                    candidate.outcome = "duplicate";
                }
            }
            if (candidate.outcome == "accepted") {
                ++accepted;
                ++acceptedHere;
            } else if (candidate.outcome == "duplicate") {
                ++duplicates;
                ++duplicatesHere;
            } else {
                // Every other outcome counts as a rejection under its own reason.
                reject(candidate.outcome);
                ++rejectedHere;
            }
            results.pushBack(JsonValue(candidate.outcome));
        }
    }
    JsonValue reply(JsonValue::OBJECT);
    reply.set("accepted", JsonValue(acceptedHere));
    reply.set("duplicates", JsonValue(duplicatesHere));
    reply.set("rejected", JsonValue(rejectedHere));
    reply.set("results", std::move(results));
    return jsonReply(reply);
}

PoolReply SimulatedPool::presignedShare(const JsonValue& body, const std::string& jobId,
                                        bool staleReply) {
    // Presigned submissions must set finished to true.
    if (!body["finished"].getBool()) {
        throw std::runtime_error("finished must be true");
    }
    const JsonValue::Array& shares = body["shares"].getArray();
    std::vector<std::pair<int64_t, std::string>> submitted;
    for (const JsonValue& share : shares) {
        requireMembers(share, {"index", "pow"});
        submitted.emplace_back(share["index"].getInteger(), share["pow"].getString());
    }

    const auto status = [](const char* text, int64_t acceptedCount, JsonValue results) {
        JsonValue reply(JsonValue::OBJECT);
        reply.set("accepted", JsonValue(acceptedCount));
        reply.set("results", std::move(results));
        reply.set("status", JsonValue(text));
        return jsonReply(reply);
    };

    Batch batch;
    {
        Common::MutexLock lock(mutex);
        const auto found = batches.find(jobId);
        if (found == batches.end()) {
            ++unknownJobs;
            return status("unknown job", 0, JsonValue(JsonValue::ARRAY));
        }
        // A batch is answered only once. Marking it answered under the lock, before the checks
        // run, means a concurrent resubmission gets "duplicate".
        if (found->second.answered) {
            ++duplicateSubmissions;
            return status("duplicate", 0, JsonValue(JsonValue::ARRAY));
        }
        found->second.answered = true;
        batch = found->second;
        --inFlight;
        ++batchesAnswered;
        // An empty submission releases the batch without any shares.
        if (submitted.empty()) {
            ++releases;
        }
        // With staleReply, the shares are counted as stale without being checked, but the batch is
        // still consumed.
        if (staleReply) {
            stale += submitted.size();
            return status("stale", 0, JsonValue(JsonValue::ARRAY));
        }
    }

    std::vector<std::string> outcomes(submitted.size());
    std::vector<std::future<std::string>> checks(submitted.size());
    // Indices must strictly increase. For example, 3, 5, 4 marks the 4 as out of order.
    int64_t previous = -1;
    for (std::size_t i = 0; i < submitted.size(); ++i) {
        const auto& [index, powHex] = submitted[i];
        if (index < 0 || index >= batch.count) {
            outcomes[i] = "bad index";
        } else if (index <= previous) {
            outcomes[i] = "index out of order";
        } else if (powHex.size() != 64 || !isLowerHex(powHex)) {
            outcomes[i] = "bad pow encoding";
        } else {
            Crypto::Hash claimed;
            Common::fromHex(powHex, claimed.data(), claimed.size());
            // Copying the shared pointer keeps the records alive inside the lambda, even though
            // batch is local.
            const auto records = batch.records;
            const auto difficulty = static_cast<uint64_t>(batch.difficulty);
            checks[i] = verifiers.submit<std::string>(
                // index is copied into an init-capture: clang 14 cannot capture a structured
                // binding.
                [records, index = index, claimed, difficulty]() -> std::string {
                    Crypto::Hash hash;
                    if (!recordHash(*records, static_cast<std::size_t>(index), hash)) {
                        return "hash failed";
                    }
                    if (hash != claimed) {
                        return "pow mismatch";
                    }
                    return Pow::meetsDifficulty(hash, difficulty) ? "" : "low difficulty";
                });
        }
        // Any higher index raises previous, including one rejected as a bad index. With count 10,
        // the sequence 2, 9999, 3 marks the 3 as out of order.
        if (index > previous) {
            previous = index;
        }
    }
    for (std::size_t i = 0; i < submitted.size(); ++i) {
        if (checks[i].valid()) {
            outcomes[i] = outcomeOf(checks[i]);
        }
    }
    int64_t acceptedHere = 0;
    JsonValue results(JsonValue::ARRAY);
    // The lock is held until the reply has been built and returned.
    Common::MutexLock lock(mutex);
    for (std::size_t i = 0; i < submitted.size(); ++i) {
        if (outcomes[i] == "accepted") {
            ++accepted;
            ++acceptedHere;
        } else {
            reject(outcomes[i]);
        }
        results.pushBack(JsonValue(outcomes[i]));
    }
    // With difficulty 1 every record is a share, so anything not accepted was missed.
    if (batch.difficulty <= 1 && !submitted.empty()) {
        // For example, with difficulty 1, count 8 and 6 accepted, missed grows by 2. A release,
        // with no shares, adds nothing.
        missed += static_cast<uint64_t>(batch.count - acceptedHere);
    }
    return status("ok", acceptedHere, std::move(results));
}

// Counts a request that received no answer. Any path other than "/share" counts as a work request.
// A body that fails to parse leaves parsed empty, so no request id is recorded.
void SimulatedPool::noteUnanswered(const std::string& path, const std::string& body) {
    JsonValue parsed;
    try {
        parsed = JsonValue::fromString(body);
    } catch (const std::exception&) {
    }
    Common::MutexLock lock(mutex);
    if (path == "/share") {
        ++shareRequests;
        return;
    }
    ++workRequests;
    if (parsed.isObject() && parsed.contains("request_id") && parsed["request_id"].isString()) {
        requestIds.push_back(parsed["request_id"].getString());
    }
}

PoolReply SimulatedPool::malformedBody(const std::string& what) {
    return malformed(what);
}

// Records the last malformed message for stats and answers with status 400.
PoolReply SimulatedPool::malformed(const std::string& what) {
    {
        Common::MutexLock lock(mutex);
        ++malformedRequests;
        lastMalformed = what;
    }
    JsonValue reply(JsonValue::OBJECT);
    reply.set("error", JsonValue("malformed request: " + what));
    return {400, "application/json", reply.toString()};
}

// The caller must hold the mutex; every call here is made from inside a locked block.
void SimulatedPool::reject(const std::string& reason) {
    ++rejected;
    ++rejectedReasons[reason];
}

void SimulatedPool::changeSettings(const JsonValue& changes) {
    Common::MutexLock lock(mutex);
    // Handlers that have already copied the settings keep the old values for their current job.
    applySettings(settings, changes);
}

void SimulatedPool::rotateSeeds() {
    Common::MutexLock lock(mutex);
    // Existing local-sign jobs keep their stored key; only later work requests derive new seeds.
    ++seedEpoch;
}

JsonValue SimulatedPool::stats() const {
    // Every counter is read under one lock, so the snapshot is consistent. Unsigned counters are
    // reported as signed integers.
    Common::MutexLock lock(mutex);
    const auto number = [](uint64_t value) { return JsonValue(static_cast<int64_t>(value)); };
    JsonValue reasons(JsonValue::OBJECT);
    for (const auto& [reason, count] : rejectedReasons) {
        reasons.set(reason, number(count));
    }
    JsonValue ids(JsonValue::ARRAY);
    for (const std::string& id : requestIds) {
        ids.pushBack(JsonValue(id));
    }
    JsonValue stats(JsonValue::OBJECT);
    stats.set("accepted", number(accepted));
    stats.set("batches_answered", number(batchesAnswered));
    stats.set("duplicate_submissions", number(duplicateSubmissions));
    stats.set("duplicates", number(duplicates));
    stats.set("in_flight", number(inFlight));
    stats.set("last_malformed", JsonValue(lastMalformed));
    stats.set("local_sign_jobs", number(localJobs.size()));
    stats.set("malformed_requests", number(malformedRequests));
    stats.set("max_shares_per_request", number(maxSharesPerRequest));
    stats.set("missed", number(missed));
    stats.set("peak_in_flight", number(peakInFlight));
    stats.set("presigned_batches", number(batches.size()));
    stats.set("rejected", number(rejected));
    stats.set("rejected_reasons", std::move(reasons));
    stats.set("releases", number(releases));
    stats.set("request_ids", std::move(ids));
    stats.set("seed_epoch", number(seedEpoch));
    stats.set("seeds", number(seeds.size()));
    stats.set("settings", settingsToJson(settings));
    stats.set("share_requests", number(shareRequests));
    stats.set("stale", number(stale));
    stats.set("unknown_job_submissions", number(unknownJobs));
    stats.set("work_requests", number(workRequests));
    return stats;
}

}  // namespace PoolSimulation
