/*
 * Builds StatusFacts, renders them with renderStatusJson and reads the text back with the
 * independent strict JSON reader, so every check also proves that the output is valid JSON. One
 * test checks that each fact lands under its own member name, including the nested shares and pool
 * members. The other checks that a pool with no round trip yet, and a run without a pool, render
 * JSON null.
 */
#include "monitoring/status_document.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/monitoring/strict_json.h"

using Monitoring::PoolStatus;
using Monitoring::renderStatusJson;
using Monitoring::StatusFacts;
using MonitoringTest::numberAt;
using MonitoringTest::parseStrictJson;

namespace {

StatusFacts facts() {
    StatusFacts facts;
    facts.version = "5.0.0";
    facts.mode = "presigned";
    // The quoted worker name and the empty payout make the renderer escape quotes and write an
    // empty string; the strict parse fails if the escaping is wrong.
    facts.worker = "rig \"7\"";
    facts.payout = "";
    facts.uptimeSeconds = 12.25;
    facts.health = "no pool reply yet";
    facts.threads = 3;
    facts.hugePageThreads = 2;
    facts.hashRate10s = 1.5;
    facts.hashRate60s = 2.5;
    facts.hashRate15m = 3.5;
    facts.threadHashRates = {0.5, 1.0};
    // Read back below as accepted 7, rejected 1 and stale 2 from the inner triple, then dropped 3
    // and pending 4.
    facts.shares = {{7, 1, 2}, 3, 4};
    facts.jobHeight = 99;
    return facts;
}

TEST(StatusDocument, EveryMemberInItsPlace) {
    StatusFacts shown = facts();
    // In order: url, name, round trip in ms, consecutive failures, last error and failovers, as
    // the pool.* checks read them back.
    shown.pool = PoolStatus{"https://pool.example:8443", "pool.example:8443", 12.5, 2, "busy", 1};
    const auto status = parseStrictJson(renderStatusJson(shown));
    EXPECT_EQ(status.get<std::string>("worker"), "rig \"7\"");
    EXPECT_EQ(status.get<std::string>("payout"), "");
    EXPECT_EQ(status.get<std::string>("health"), "no pool reply yet");
    EXPECT_DOUBLE_EQ(numberAt(status, "uptime_seconds"), 12.25);
    EXPECT_EQ(numberAt(status, "threads"), 3);
    EXPECT_EQ(numberAt(status, "huge_page_threads"), 2);
    EXPECT_DOUBLE_EQ(numberAt(status, "hash_rate_10s"), 1.5);
    EXPECT_DOUBLE_EQ(numberAt(status, "hash_rate_60s"), 2.5);
    EXPECT_DOUBLE_EQ(numberAt(status, "hash_rate_15m"), 3.5);
    EXPECT_EQ(numberAt(status, "shares.accepted"), 7);
    EXPECT_EQ(numberAt(status, "shares.rejected"), 1);
    EXPECT_EQ(numberAt(status, "shares.stale"), 2);
    EXPECT_EQ(numberAt(status, "shares.dropped"), 3);
    EXPECT_EQ(numberAt(status, "shares.pending"), 4);
    EXPECT_EQ(numberAt(status, "job_height"), 99);
    EXPECT_EQ(status.get<std::string>("pool.url"), "https://pool.example:8443");
    EXPECT_EQ(status.get<std::string>("pool.name"), "pool.example:8443");
    EXPECT_DOUBLE_EQ(numberAt(status, "pool.last_round_trip_ms"), 12.5);
    EXPECT_EQ(numberAt(status, "pool.consecutive_failures"), 2);
    EXPECT_EQ(status.get<std::string>("pool.last_error"), "busy");
    EXPECT_EQ(numberAt(status, "pool.failovers"), 1);
}

// A pool that never answered has no round trip yet, and a run without a pool shows none.
TEST(StatusDocument, NullsWhereThereIsNothingToShow) {
    StatusFacts shown = facts();
    shown.pool = PoolStatus{"https://a:1", "a:1", std::nullopt, 4, "refused", 0};
    const std::string withPool = renderStatusJson(shown);
    EXPECT_NE(withPool.find("\"last_round_trip_ms\":null"), std::string::npos) << withPool;
    shown.pool.reset();
    const std::string without = renderStatusJson(shown);
    EXPECT_NE(without.find("\"pool\":null"), std::string::npos) << without;
    // The property tree keeps a JSON null as the text null, so this tells a null pool from a
    // missing member, on which get_child would throw.
    EXPECT_TRUE(parseStrictJson(without).get_child("pool").data() == "null");
}

}  // namespace
