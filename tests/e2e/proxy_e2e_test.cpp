// The real qor-pool-miner reaching the real qor-pool-simulator (TLS, verified against the
// pool's name) through real proxies started by the tests on 127.0.0.1: dante (SOCKS5 with a
// user and password) and tinyproxy (HTTP CONNECT with Basic authorization). The simulator
// verifies every share, so its counters say whether anything was lost on the way; the proxies'
// own logs say that the connections went through them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_tcp_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/simulator_process.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::ChildProcess;
using TestSupport::ProxyProcess;
using TestSupport::SimulatorProcess;

constexpr const char* kUser = "qorproxye2e";
constexpr const char* kPassword = "Proxy-pass-e2e-7";

std::string poolUrl(uint16_t port) {
    // A name, not an address: socks5h and http leave it to the proxy to resolve.
    return "https://localhost:" + std::to_string(port);
}

std::vector<std::string> minerArguments(const std::vector<std::string>& pools,
                                        const std::string& proxy,
                                        const TestSupport::TestCertificates& certificates,
                                        const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{QOR_MINER_BINARY, "--pool", pools[0]};
    for (std::size_t i = 1; i < pools.size(); ++i) {
        arguments.insert(arguments.end(), {"--backup-pool", pools[i]});
    }
    arguments.insert(
        arguments.end(),
        {"--proxy", proxy, "--ca-file", certificates.caFile(), "--address",
         std::string(50, 'Q') + std::string(50, '7'), "--worker", "e2e-rig", "--secret-file",
         certificates.directory() + "/miner-secret.key", "-t", "1", "--status-interval", "600"});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

std::string skipReason() {
    for (const auto kind : {ProxyProcess::Kind::dante, ProxyProcess::Kind::tinyproxy}) {
        const std::string why = ProxyProcess::unavailable(kind);
        if (!why.empty()) {
            return why;
        }
    }
    if (::geteuid() != 0) {
        return "dante's user/password method needs a system account, made as root";
    }
    return std::string();
}

// The body of a GET of `path` from the monitoring listener on 127.0.0.1:port; empty when it
// cannot be read.
std::string monitoringGet(uint16_t port, const std::string& path) {
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(request));
        return TestSupport::LoopbackTcpServer::readToEnd(socket);
    } catch (const std::exception&) {
        return std::string();
    }
}

// Signals a stop and expects the run to end with status 0 within 3 s.
void expectPromptStop(ChildProcess& miner) {
    const Clock::time_point signalledAt = Clock::now();
    miner.signal(SIGINT);
    const std::optional<int> status = miner.wait(10000);
    EXPECT_LT(Clock::now() - signalledAt, 3s);
    EXPECT_EQ(status, std::optional<int>(0)) << miner.standardError();
}

TEST(ProxyEndToEnd, LocalSignAndPresignedSharesThroughEachProxyAreAllAccepted) {
    const std::string why = skipReason();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    TestSupport::TestCertificates certificates;
    TestSupport::SystemAccount account("qorpxe", kPassword);
    for (const auto kind : {ProxyProcess::Kind::dante, ProxyProcess::Kind::tinyproxy}) {
        for (const bool presigned : {false, true}) {
            const bool socks = kind == ProxyProcess::Kind::dante;
            SCOPED_TRACE(std::string(socks ? "socks5h" : "http") +
                         (presigned ? " presigned" : " local-sign"));
            SimulatorProcess simulator(certificates,
                                       {"--difficulty", "4", "--presigned-difficulty", "1"});
            ProxyProcess proxy(kind, {.user = account.name(),
                                      .password = kPassword,
                                      .connectPorts = {simulator.port()}});
            const std::vector<std::string> mode =
                presigned
                    ? std::vector<std::string>{"--presigned", "--batch", "2", "--batches", "2"}
                    : std::vector<std::string>{"--batches", "1"};
            ChildProcess miner(minerArguments({poolUrl(simulator.port())},
                                              proxy.url(socks ? "socks5h" : "http"), certificates,
                                              mode));
            const std::optional<int> status = miner.wait(kMinerStartMs + 120000);
            ASSERT_TRUE(status.has_value()) << miner.standardOutput() << miner.standardError();
            EXPECT_EQ(*status, 0) << miner.standardError();

            const Common::JsonValue stats = simulator.stats();
            expectNoBadShares(stats);
            if (presigned) {
                EXPECT_EQ(stats["accepted"].getInteger(), 4) << stats.toString();
                EXPECT_EQ(stats["missed"].getInteger(), 0) << stats.toString();
            } else {
                EXPECT_GT(stats["accepted"].getInteger(), 0) << stats.toString();
            }
            // The proxy carried the pool connections, and no line holds the password.
            proxy.stop();
            const std::string proxyLog =
                proxy.process().standardOutput() + proxy.process().standardError();
            EXPECT_NE(
                proxyLog.find(socks ? " 127.0.0.1." + std::to_string(simulator.port()) + "\n"
                                    : "CONNECT localhost:" + std::to_string(simulator.port())),
                std::string::npos)
                << proxyLog;
            EXPECT_EQ((miner.standardOutput() + miner.standardError()).find(kPassword),
                      std::string::npos);
        }
    }
}

TEST(ProxyEndToEnd, NothingReachesThePoolWhileTheProxyIsDownAndAStopEndsTheWait) {
    TestSupport::TestCertificates certificates;
    SimulatorProcess simulator(certificates, {"--difficulty", "4"});
    simulator.stats();  // the counting connection is open before the miner starts
    const uint16_t down = TestSupport::unusedLoopbackPort();
    const std::string line = "proxy 127.0.0.1:" + std::to_string(down) +
                             ": Connect failed: Connection refused; reconnecting\n";
    const uint16_t metrics = TestSupport::unusedLoopbackPort();
    ChildProcess miner(minerArguments({poolUrl(simulator.port())},
                                      "socks5h://rig:Secret-9@127.0.0.1:" + std::to_string(down),
                                      certificates, {"--metrics", std::to_string(metrics)}));
    ASSERT_TRUE(miner.waitForError(line, kMinerStartMs)) << miner.standardError();
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return TestSupport::countOccurrences(miner.standardError(), line) >= 2; }, 20000))
        << miner.standardError();
    // What ps shows of the command line no longer holds the password.
    std::ifstream commandLine("/proc/" + std::to_string(miner.pid()) + "/cmdline");
    const std::string shown((std::istreambuf_iterator<char>(commandLine)),
                            std::istreambuf_iterator<char>());
    EXPECT_NE(shown.find("socks5h://rig:********@127.0.0.1:"), std::string::npos) << shown;
    // The pool heard nothing from the rig: its only connection is the test's own.
    const Common::JsonValue stats = simulator.stats();
    EXPECT_EQ(stats["connections"].getInteger(), 1) << stats.toString();
    EXPECT_EQ(stats["work_requests"].getInteger(), 0) << stats.toString();
    // The monitoring endpoints name the proxy in the pool's last error, never its password.
    const std::string status = monitoringGet(metrics, "/status");
    EXPECT_NE(status.find("proxy 127.0.0.1:" + std::to_string(down) + ": Connect failed"),
              std::string::npos)
        << status;
    const std::string exposition = monitoringGet(metrics, "/metrics");
    EXPECT_NE(exposition.find("qor_"), std::string::npos);
    EXPECT_EQ((status + exposition).find("Secret-9"), std::string::npos);
    expectPromptStop(miner);
    EXPECT_EQ(miner.standardError().find("Secret-9"), std::string::npos);

    // A proxy that accepts and never answers holds the rig until the stop, no longer.
    TestSupport::LoopbackTcpServer silent([](boost::asio::ip::tcp::socket& socket) {
        TestSupport::LoopbackTcpServer::readToEnd(socket);
    });
    ChildProcess waiting(minerArguments({poolUrl(simulator.port())},
                                        "http://127.0.0.1:" + std::to_string(silent.port()),
                                        certificates, {"--presigned", "--batch", "2"}));
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return silent.acceptedConnections() > 0; }, kMinerStartMs));
    std::this_thread::sleep_for(500ms);
    expectPromptStop(waiting);
    EXPECT_EQ(simulator.stats()["connections"].getInteger(), 1);
}

// The first pool is down behind the proxy from the start: the rig reaches the backup through the
// same proxy at the real pace of the leave rule (30 s without an answer).
TEST(ProxyEndToEnd, BackupPoolThroughTheProxyAfterThePrimaryFails) {
    if (kSanitizedBuild) {
        GTEST_SKIP() << "waits out the real 30 s rule; covered by the normal build";
    }
    const std::string why = ProxyProcess::unavailable(ProxyProcess::Kind::tinyproxy);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    TestSupport::TestCertificates certificates;
    SimulatorProcess backup(certificates, {"--difficulty", "4"});
    const uint16_t closed = TestSupport::unusedLoopbackPort();
    ProxyProcess proxy(
        ProxyProcess::Kind::tinyproxy,
        {.user = kUser, .password = kPassword, .connectPorts = {closed, backup.port()}});
    const std::string primary = poolUrl(closed);
    ChildProcess miner(
        minerArguments({primary, poolUrl(backup.port())}, proxy.url("http"), certificates, {}));
    ASSERT_TRUE(backup.waitForStat("accepted", 5, kMinerStartMs + 90000)) << miner.standardError();
    expectPromptStop(miner);

    const std::string errors = miner.standardError();
    EXPECT_NE(errors.find("proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": 5"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("  pool " + primary + " unavailable ("), std::string::npos) << errors;
    EXPECT_NE(errors.find("); mining on backup pool " + poolUrl(backup.port()) + "\n"),
              std::string::npos)
        << errors;
    expectNoBadShares(backup);
    EXPECT_EQ(errors.find(kPassword), std::string::npos);
}

}  // namespace
