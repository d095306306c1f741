// The observer of PoolConnection: one report per request, with the pool's name, the path, the
// outcome class the metrics count, the duration and the error text.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/steady_clock.h"
#include "pool/pool_connection.h"
#include "tools/pool_simulator/pool_simulator.h"

using namespace Tavrin;

using Common::JsonValue;
using PoolSimulation::PoolSimulator;
using PoolSimulation::PoolSimulatorOptions;

namespace {

class ReportLog {
  public:
    // The returned callback captures this log, so the log must outlive the factory and every
    // connection made from it; the lock lets reports arrive from another thread.
    PoolRequestObserver observer() {
        return [this](const PoolRequestReport& report) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(report);
        };
    }
    // Swapping hands back all reports so far and leaves the log empty, so each later call sees
    // only the reports of requests made since the previous call.
    std::vector<PoolRequestReport> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<PoolRequestReport> result;
        result.swap(reports);
        return result;
    }

  private:
    std::mutex mutex;
    std::vector<PoolRequestReport> reports;
};

JsonValue fault(const std::string& text) {
    return JsonValue::fromString(text);
}

// One connection runs every case in turn; each iteration queues at most one fault, makes one
// request and then drains the log.
TEST(PoolConnectionObserver, EveryRequestIsReportedOnceWithItsOutcomeClass) {
    PoolSimulator simulator(PoolSimulatorOptions{});
    ReportLog log;
    PoolConnectionLimits quick;
    // A 300 ms silence bound makes the "hold" cases end in a timeout instead of waiting on the
    // simulator.
    quick.silenceTimeout = std::chrono::milliseconds(300);
    const ConnectionFactory factory = makeConnectionFactory(
        PoolEndpoint{false, "127.0.0.1", simulator.port(), ""}, quick, log.observer());
    auto connection = factory();
    // The report names the pool as host and port joined by a colon.
    const std::string pool = "127.0.0.1:" + std::to_string(simulator.port());

    struct Case {
        const char* fault;  // empty: no fault, a normal reply
        const char* path;
        PoolRequestOutcome outcome;
        const char* error;  // expected error text, "*" for any non-empty text
    };
    // Statuses 503 and 429 are counted as HTTP errors, while 400 and an oversized reply are fatal;
    // the 400 text keeps the quotes of the pool's error escaped with backslashes.
    const Case cases[] = {
        {"", "/stats", PoolRequestOutcome::ok, ""},
        {R"({"fault":"status","path":"/share","status":503,"error":"busy"})", "/share",
         PoolRequestOutcome::httpError, "pool HTTP 503 busy"},
        {R"({"fault":"status","path":"/share","status":429,"error":"slow down"})", "/share",
         PoolRequestOutcome::httpError, "pool HTTP 429 slow down"},
        {R"({"fault":"status","path":"/work","status":400,"error":"bad \"q\""})", "/work",
         PoolRequestOutcome::fatal, "pool HTTP 400 bad \\\"q\\\""},
        // A reply that cannot be read is retried like one cut short.
        {R"({"fault":"malformed_json","path":"/work"})", "/work",
         PoolRequestOutcome::transportError,
         "pool HTTP 200 reply to /work is not JSON: Unable to parse: unexpected end of stream"},
        {R"({"fault":"oversized","path":"/work"})", "/work", PoolRequestOutcome::fatal,
         "oversized pool response"},
        {R"({"fault":"drop_before","path":"/share"})", "/share", PoolRequestOutcome::transportError,
         "*"},
        {R"({"fault":"hold","path":"/share"})", "/share", PoolRequestOutcome::transportError,
         "HTTP request timed out waiting for a response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // An empty fault string queues nothing, so that case gets the simulator's normal reply.
        if (*c.fault != '\0') {
            simulator.addFault(fault(c.fault));
        }
        const auto started = Common::steadyNow();
        // Errors are swallowed here because the report, not the exception, is under test.
        try {
            connection->request(c.path, JsonValue(JsonValue::OBJECT));
        } catch (const std::exception&) {
        }
        // The time measured around the call is an upper bound for the duration the report gives.
        const auto took = Common::steadyNow() - started;
        const std::vector<PoolRequestReport> reports = log.taken();
        // Exactly one report per request, whether the request returned or threw.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].pool, pool);
        EXPECT_EQ(reports[0].path, c.path);
        EXPECT_EQ(reports[0].outcome, c.outcome);
        if (std::string(c.error) == "*") {
            EXPECT_FALSE(reports[0].error.empty());
        } else {
            EXPECT_EQ(reports[0].error, c.error);
        }
        EXPECT_GT(reports[0].duration, std::chrono::nanoseconds(0));
        EXPECT_LE(reports[0].duration, took);
    }
    // The held request waited for its 300 ms bound, and the report says so.
    simulator.addFault(fault(R"({"fault":"hold","path":"/work"})"));
    // A hold on /work must throw a transport error and be reported only after the 300 ms silence
    // bound has run out.
    EXPECT_THROW(connection->request("/work", JsonValue(JsonValue::OBJECT)), PoolTransportError);
    const std::vector<PoolRequestReport> held = log.taken();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_GE(held[0].duration, std::chrono::milliseconds(300));

    // Nobody listening: the connect failure is a transport error of that pool.
    const uint16_t port = simulator.port();
    simulator.stop();
    // A fresh connection from the same factory keeps the same observer, so its refused connect is
    // reported too.
    auto closed = factory();
    EXPECT_THROW(closed->request("/work", JsonValue(JsonValue::OBJECT)), PoolTransportError);
    const std::vector<PoolRequestReport> refused = log.taken();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].pool, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(refused[0].outcome, PoolRequestOutcome::transportError);
}

// A connection built directly, with no observer, still throws on a 503 with the status in
// httpStatus and then serves the next request.
TEST(PoolConnectionObserver, WithoutAnObserverRequestsBehaveAsBefore) {
    PoolSimulator simulator(PoolSimulatorOptions{});
    PoolConnection connection(false, "127.0.0.1", simulator.port(), "");
    simulator.addFault(fault(R"({"fault":"status","path":"/share","status":503,"error":"busy"})"));
    try {
        connection.request("/share", JsonValue(JsonValue::OBJECT));
        ADD_FAILURE() << "a 503 must throw";
    } catch (const PoolTransportError& error) {
        EXPECT_STREQ(error.what(), "pool HTTP 503 busy");
        EXPECT_EQ(error.httpStatus, 503);
    }
    EXPECT_TRUE(connection.request("/stats", JsonValue(JsonValue::OBJECT)).isObject());
}

}  // namespace
