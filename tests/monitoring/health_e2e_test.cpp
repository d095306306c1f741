// /health of a real local-sign run (in this process, with a pool silence limit of 2 s instead
// of 120 s) against the pool simulator process: it turns 503 when the pool goes silent and
// back to 200 when the pool answers again, and says "stopping" once the stop is signalled.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/stop_signal.h"
#include "mining/local_sign/run.h"
#include "monitoring/monitoring_service.h"
#include "pool/pool_connection.h"
#include "tests/monitoring/http_probe.h"
#include "tests/support/one_pool.h"
#include "tests/support/simulator_process.h"
#include "tests/support/wait_until.h"

using MonitoringTest::fetch;
using MonitoringTest::ProbeReply;
using TestSupport::SimulatorProcess;
using TestSupport::waitUntil;
using namespace std::chrono_literals;

namespace {

// Polls /health until its reply starts with `text`; the last reply either way.
ProbeReply waitForHealth(std::uint16_t port, const std::string& text, int timeoutMs) {
    ProbeReply reply;
    waitUntil(
        [&] {
            reply = fetch(port, "/health");
            return reply.body.rfind(text, 0) == 0;
        },
        timeoutMs);
    return reply;
}

TEST(HealthEndToEnd, FollowsThePoolGoingSilentAndAnsweringAgain) {
    // Every attempt is a share and jobs are short: the rig talks to the pool several times a
    // second while it answers.
    SimulatorProcess simulator({"--difficulty", "1", "--range", "64"});
    const std::string poolName = "127.0.0.1:" + std::to_string(simulator.port());

    Monitoring::MonitorSettings settings;
    settings.version = "5.0.0";
    settings.mode = "local_sign";
    settings.worker = "health-rig";
    settings.threads = 1;
    settings.pools = {Monitoring::PoolInfo{poolName, simulator.url()}};
    settings.stopFlag = &Common::stopSignalled;
    settings.poolSilenceLimit = 2s;
    Monitoring::MonitoringService service(Monitoring::MetricsAddress{"127.0.0.1", 0}, settings);
    Monitoring::MinerMonitor& monitor = service.monitor();

    Tavrin::PoolConnectionLimits limits;
    limits.silenceTimeout = 1s;  // a held request fails after 1 s instead of 15 s
    const Tavrin::ConnectionFactory factory = Tavrin::makeConnectionFactory(
        Tavrin::PoolEndpoint{false, "127.0.0.1", simulator.port(), ""}, limits,
        [&monitor](const Tavrin::PoolRequestReport& report) { monitor.recordPoolRequest(report); });
    Mining::LocalSignSettings run;
    run.fetcher.address = std::string(100, 'H');
    run.fetcher.worker = "health-rig";
    run.threads = 1;
    run.statusInterval = 600;
    run.fetcher.range = 512;
    run.fetcher.minerSecret = std::string(64, 'c');
    run.secretLine = "test secret";
    run.monitor = &monitor;

    Common::stopSignalled.store(0);
    int status = -1;
    std::thread runner([&] { status = Mining::runLocalSign(TestSupport::onePool(factory), run); });

    const ProbeReply first = waitForHealth(service.port(), "ok", 60000);
    EXPECT_EQ(first.status, 200) << first.body;

    simulator.control(R"({"faults":[{"fault":"hold","path":"*","times":-1}]})");
    const ProbeReply silent = waitForHealth(service.port(), "no pool reply for ", 30000);
    EXPECT_EQ(silent.status, 503) << silent.body;
    EXPECT_EQ(silent.body.back(), '\n');
    // The rig still hashes; only the pool is gone.
    const std::string status503 = fetch(service.port(), "/status").body;
    EXPECT_NE(status503.find("\"health\":\"no pool reply for "), std::string::npos) << status503;

    simulator.control(R"({"clear_faults":true,"release_held":true})");
    const ProbeReply back = waitForHealth(service.port(), "ok", 30000);
    EXPECT_EQ(back.status, 200) << back.body;

    Common::stopSignalled.store(1);
    const ProbeReply stopping = fetch(service.port(), "/health");
    EXPECT_EQ(stopping.status, 503);
    EXPECT_EQ(stopping.body, "stopping\n");
    // What the miner's signal feed does with the flag.
    run.stop.requestStop();
    runner.join();
    EXPECT_EQ(status, 0);
}

}  // namespace
