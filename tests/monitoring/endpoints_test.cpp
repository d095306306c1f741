/*
 * Checks how answerRequest routes a method and target to a reply, and that the reply bodies come
 * from a MinerMonitor built on benchmark settings. The first test walks a table of requests and
 * compares status, content type and Allow value. The second puts a hashing source in place and
 * reads /health, /metrics and /status through the same function. No socket is opened:
 * answerRequest is called directly with the method and target strings.
 */
#include "monitoring/endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/monitoring/strict_json.h"

using Monitoring::answerRequest;
using Monitoring::HashingScope;
using Monitoring::HashingSource;
using Monitoring::HttpReply;
using Monitoring::MinerMonitor;
using Monitoring::MonitorSettings;

namespace {

// No test advances this clock. It lives for the whole program, so it outlives every monitor that
// keeps a pointer to it through settings.clock.
const Common::ManualClock kStandingClock;

MonitorSettings benchmarkSettings() {
    MonitorSettings settings;
    settings.version = "5.0.0";
    settings.mode = "benchmark";
    settings.worker = "rig";
    settings.threads = 1;
    // A clock that stands still: two renderings at different moments are the same.
    settings.clock = &kStandingClock;
    return settings;
}

// From the table: method names match case-sensitively ("get" gets 405), and paths match exactly,
// so a trailing slash, upper case, a suffix, absolute form or "*" all give 404. A query string is
// ignored. Only a 405 carries an Allow value. /health is 503 here because no hashing source is
// registered yet.
TEST(MonitoringEndpoints, OnlyGetAndHeadOnTheThreePaths) {
    MinerMonitor monitor(benchmarkSettings());
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* contentType;
        const char* allow;
    };
    const Case cases[] = {
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
        {"GET", "/metrics?name[]=x", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
        {"GET", "/status", 200, "application/json", ""},
        {"HEAD", "/status", 200, "application/json", ""},
        {"GET", "/health", 503, "text/plain; charset=utf-8", ""},
        {"POST", "/metrics", 405, "text/plain; charset=utf-8", "GET, HEAD"},
        {"PUT", "/status", 405, "text/plain; charset=utf-8", "GET, HEAD"},
        {"DELETE", "/health", 405, "text/plain; charset=utf-8", "GET, HEAD"},
        {"OPTIONS", "/health", 405, "text/plain; charset=utf-8", "GET, HEAD"},
        {"get", "/metrics", 405, "text/plain; charset=utf-8", "GET, HEAD"},
        {"GET", "/", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/metrics/", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/METRICS", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/status.json", 404, "text/plain; charset=utf-8", ""},
        {"GET", "http://127.0.0.1/metrics", 404, "text/plain; charset=utf-8", ""},
        {"POST", "/work", 404, "text/plain; charset=utf-8", ""},
        {"GET", "*", 404, "text/plain; charset=utf-8", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const HttpReply reply = answerRequest(monitor, c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.contentType, c.contentType);
        EXPECT_EQ(reply.allow, c.allow);
        // Even HEAD and error replies come back from answerRequest with a body.
        EXPECT_FALSE(reply.body.empty());
    }
}

TEST(MonitoringEndpoints, BodiesComeFromTheMonitor) {
    MinerMonitor monitor(benchmarkSettings());
    EXPECT_EQ(answerRequest(monitor, "GET", "/health").body, "hashing threads not running\n");
    // While this scope lives, the monitor sees one hashing thread reporting 42 hashes, which turns
    // /health to 200 "ok".
    HashingScope scope(&monitor, HashingSource{[] { return std::vector<std::uint64_t>{42}; }, {}});
    const HttpReply health = answerRequest(monitor, "GET", "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "ok\n");
    // The newline on each side makes the match a whole metrics line, so a value such as 420 would
    // not pass.
    EXPECT_NE(answerRequest(monitor, "GET", "/metrics").body.find("\nqor_miner_hashes_total 42\n"),
              std::string::npos);
    const auto status =
        MonitoringTest::parseStrictJson(answerRequest(monitor, "GET", "/status").body);
    EXPECT_EQ(status.get<std::string>("mode"), "benchmark");
    // HEAD gives the same body as GET, and the two renderings match only because the clock stands
    // still.
    EXPECT_EQ(answerRequest(monitor, "HEAD", "/status").body,
              answerRequest(monitor, "GET", "/status").body);
}

}  // namespace
