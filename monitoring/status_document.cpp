/*
 * Writes the status facts into one JSON object through JsonWriter, member by member in a fixed
 * order, with a nested shares object and a pool object or null.
 */
#include "monitoring/status_document.h"

#include "monitoring/json_writer.h"

namespace Monitoring {

std::string renderStatusJson(const StatusFacts& facts) {
    JsonWriter json;
    json.beginObject();
    json.key("version").string(facts.version);
    json.key("mode").string(facts.mode);
    json.key("worker").string(facts.worker);
    json.key("payout").string(facts.payout);
    json.key("uptime_seconds").number(facts.uptimeSeconds);
    json.key("health").string(facts.health);
    json.key("threads").count(facts.threads);
    json.key("huge_page_threads").integer(facts.hugePageThreads);
    json.key("hash_rate_10s").number(facts.hashRate10s);
    json.key("hash_rate_60s").number(facts.hashRate60s);
    json.key("hash_rate_15m").number(facts.hashRate15m);
    // One number per thread, in the order the facts list them; an empty list gives an empty array.
    json.key("thread_hash_rates").beginArray();
    for (double rate : facts.threadHashRates) {
        json.number(rate);
    }
    json.endArray();
    json.key("shares").beginObject();
    json.key("accepted").count(facts.shares.answered.accepted);
    json.key("rejected").count(facts.shares.answered.rejected);
    json.key("stale").count(facts.shares.answered.stale);
    json.key("dropped").count(facts.shares.dropped);
    json.key("pending").count(facts.shares.pending);
    json.endObject();
    json.key("job_height").integer(facts.jobHeight);
    // With no pool (benchmarks), the member stays present as null, so readers always find the same
    // keys.
    if (!facts.pool) {
        json.key("pool").null();
    } else {
        const PoolStatus& pool = *facts.pool;
        json.key("pool").beginObject();
        json.key("url").string(pool.url);
        json.key("name").string(pool.name);
        // Before the pool's first successful reply, this is null rather than a made-up zero.
        if (pool.lastRoundTripMs) {
            json.key("last_round_trip_ms").number(*pool.lastRoundTripMs);
        } else {
            json.key("last_round_trip_ms").null();
        }
        json.key("consecutive_failures").count(pool.consecutiveFailures);
        json.key("last_error").string(pool.lastError);
        json.key("failovers").count(pool.failovers);
        json.endObject();
    }
    json.endObject();
    return json.text();
}

}  // namespace Monitoring
