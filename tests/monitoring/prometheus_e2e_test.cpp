// A real Prometheus server (Debian's prometheus package) scraping the real qor-pool-miner every
// second while it mines against the pool simulator: Prometheus's own queries must agree with
// the pool's count of accepted shares and with the rate on the miner's status lines.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "tests/monitoring/bcrypt_hash.h"
#include "tests/monitoring/http_probe.h"
#include "tests/monitoring/metrics_text.h"
#include "tests/monitoring/strict_json.h"
#include "tests/support/child_process.h"
#include "tests/support/simulator_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait_until.h"

using MonitoringTest::fetch;
using MonitoringTest::freeLoopbackPort;
using MonitoringTest::parseStrictJson;
using MonitoringTest::ProbeReply;
using MonitoringTest::sampleValue;
using TestSupport::ChildProcess;
using TestSupport::SimulatorProcess;
using TestSupport::waitUntil;
using namespace std::chrono_literals;

namespace {

constexpr int kStartMs = 60000;
constexpr int kStatusInterval = 5;

double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string urlEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Prometheus on 127.0.0.1 with its database in a temporary folder, scraping one target every
// second. Killed with the test (ChildProcess), so none outlives it.
class PrometheusServer {
  public:
    explicit PrometheusServer(std::uint16_t targetPort)
        : PrometheusServer(
              "  - job_name: qor-pool-miner\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
              std::to_string(targetPort) + "']\n") {}

    // With the given entries of scrape_configs.
    explicit PrometheusServer(const std::string& scrapeConfigs) : listenPort(freeLoopbackPort()) {
        const std::string config =
            "global:\n"
            "  scrape_interval: 1s\n"
            "  scrape_timeout: 1s\n"
            "  evaluation_interval: 1s\n"
            "scrape_configs:\n" +
            scrapeConfigs;
        process = std::make_unique<ChildProcess>(std::vector<std::string>{
            QOR_PROMETHEUS, "--config.file=" + directory.write("prometheus.yml", config),
            "--storage.tsdb.path=" + directory.file("data"),
            "--web.listen-address=127.0.0.1:" + std::to_string(listenPort), "--log.level=warn"});
        const bool ready = waitUntil(
            [&] {
                try {
                    return fetch(listenPort, "/-/ready").status == 200;
                } catch (const std::runtime_error&) {
                    if (process->wait(0).has_value()) {
                        throw std::runtime_error("prometheus ended: " + process->standardError());
                    }
                    return false;  // not listening yet
                }
            },
            kStartMs);
        if (!ready) {
            throw std::runtime_error("prometheus did not start: " + process->standardError());
        }
    }

    // The value of the first sample of an instant query, evaluated at `at` (Unix seconds) or
    // now; none when the result is empty.
    std::optional<double> query(const std::string& expression,
                                std::optional<double> at = std::nullopt) {
        std::string target = "/api/v1/query?query=" + urlEncoded(expression);
        if (at) {
            char time[32];
            std::snprintf(time, sizeof time, "%.3f", *at);
            target += "&time=" + std::string(time);
        }
        const ProbeReply reply = fetch(listenPort, target);
        const auto answer = parseStrictJson(reply.body);
        if (answer.get<std::string>("status") != "success") {
            throw std::runtime_error("query failed: " + reply.body);
        }
        for (const auto& sample : answer.get_child("data.result")) {
            const auto& value = sample.second.get_child("value");
            auto entry = value.begin();
            ++entry;  // [time, "value"]
            return std::stod(entry->second.data());
        }
        return std::nullopt;
    }

    void stop() {
        process->signal(SIGTERM);
        process->wait(30000);
    }

  private:
    TestSupport::TemporaryDirectory directory{"prometheus"};
    std::uint16_t listenPort;
    std::unique_ptr<ChildProcess> process;
};

struct SeenLine {
    std::string line;
    double seenAt = 0;  // Unix seconds when the test first saw it
};

TEST(PrometheusEndToEnd, QueriesAgreeWithThePoolAndTheStatusLines) {
#ifdef QOR_SANITIZE
    // Most of its minute is Prometheus scraping at its own pace; the listener and the monitor
    // behind it are checked under the sanitizers by the metrics end-to-end and listener tests.
    GTEST_SKIP() << "a real Prometheus scraping for a minute; covered by the normal build";
#endif
    TestSupport::TestCertificates certificates;
    SimulatorProcess simulator(certificates, {"--difficulty", "8", "--range", "512"});
    const std::uint16_t metricsPort = freeLoopbackPort();
    ChildProcess miner(minerArguments(simulator, certificates,
                                      {"--metrics", std::to_string(metricsPort),
                                       "--status-interval", std::to_string(kStatusInterval)}));
    PrometheusServer prometheus(metricsPort);
    ASSERT_TRUE(waitUntil([&] { return prometheus.query("up == 1").has_value(); }, kStartMs))
        << miner.standardError();

    // Status lines as they appear, with the time each was seen. The first ones cover the
    // start-up; four after them cover a steady 20 s.
    std::vector<SeenLine> seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<std::string> lines = statusLines(miner.standardOutput());
            for (std::size_t i = seen.size(); i < lines.size(); ++i) {
                seen.push_back(SeenLine{lines[i], unixNow()});
            }
            return seen.size() >= 7;
        },
        kStartMs + 120000))
        << miner.standardOutput();
    const std::size_t last = seen.size() - 1;
    double statusRate = 0;
    for (std::size_t i = last - 3; i <= last; ++i) {
        statusRate += ::statusRate(seen[i].line) / 4;
    }
    const double windowSeconds = std::round(seen[last].seenAt - seen[last - 4].seenAt);
    std::this_thread::sleep_for(3s);  // the scrapes up to the last line are stored
    const std::optional<double> prometheusRate = prometheus.query(
        "rate(qor_miner_hashes_total[" + std::to_string(static_cast<int>(windowSeconds)) + "s])",
        seen[last].seenAt);
    ASSERT_TRUE(prometheusRate.has_value());
    std::printf("[ measure  ] status lines %.1f H/s, Prometheus rate over %.0f s %.1f H/s\n",
                statusRate, windowSeconds, *prometheusRate);
    EXPECT_GT(statusRate, 0);
    EXPECT_NEAR(*prometheusRate, statusRate, 0.15 * statusRate);

    // No more work: the rig hashes what is left of its job, sends the shares and waits.
    simulator.control(R"({"faults":[{"fault":"status","path":"/work","status":503,"times":-1}]})");
    double hashes = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string scrape = fetch(metricsPort, "/metrics").body;
            const double now = sampleValue(scrape, "qor_miner_hashes_total").value_or(-1);
            const bool idle = now == hashes &&
                              sampleValue(scrape, "qor_miner_shares_pending") == 0.0 &&
                              simulator.stats()["in_flight"].getInteger() == 0;
            hashes = now;
            if (!idle) {
                std::this_thread::sleep_for(2s);
            }
            return idle;
        },
        180000));
    const std::int64_t poolAccepted = simulator.stats()["accepted"].getInteger();
    ASSERT_GT(poolAccepted, 0);
    std::optional<double> prometheusAccepted;
    waitUntil(
        [&] {
            prometheusAccepted = prometheus.query(R"(qor_miner_shares_total{result="accepted"})");
            return prometheusAccepted == static_cast<double>(poolAccepted);
        },
        30000);
    EXPECT_EQ(prometheusAccepted, static_cast<double>(poolAccepted));

    miner.signal(SIGINT);
    EXPECT_EQ(miner.wait(10000), std::optional<int>(0)) << miner.standardError();
    prometheus.stop();
}

TEST(PrometheusEndToEnd, ScrapesOverHttpsWithBasicAuth) {
#ifdef QOR_SANITIZE
    GTEST_SKIP() << "a real Prometheus scraping; covered by the normal build";
#endif
    TestSupport::TestCertificates certificates;
    TestSupport::TemporaryDirectory directory("qor-web-config");
    const TestSupport::ServerIdentity& server = certificates.localhostServer();
    const std::string webConfig =
        directory.write("web.yml", "tls_server_config:\n  cert_file: " + server.certificateFile +
                                       "\n  key_file: " + server.privateKeyFile +
                                       "\nbasic_auth_users:\n  prometheus: " +
                                       MonitoringTest::bcryptHash("scrape-secret") + "\n");
    SimulatorProcess simulator(certificates, {"--difficulty", "8"});
    const std::uint16_t metricsPort = freeLoopbackPort();
    ChildProcess miner(minerArguments(
        simulator, certificates,
        {"--metrics", std::to_string(metricsPort), "--metrics-web-config", webConfig}));
    // The same target with the right password and with a wrong one.
    const auto job = [&](const std::string& name, const std::string& password) {
        return "  - job_name: " + name +
               "\n"
               "    scheme: https\n"
               "    tls_config:\n"
               "      ca_file: " +
               certificates.caFile() +
               "\n"
               "    basic_auth:\n"
               "      username: prometheus\n"
               "      password: " +
               password +
               "\n"
               "    static_configs:\n"
               "      - targets: ['127.0.0.1:" +
               std::to_string(metricsPort) + "']\n";
    };
    PrometheusServer prometheus(job("right", "scrape-secret") + job("wrong", "guess"));
    ASSERT_TRUE(waitUntil(
        [&] { return prometheus.query(R"(qor_miner_hashes_total{job="right"} > 0)").has_value(); },
        kStartMs + 60000))
        << miner.standardError();
    EXPECT_EQ(prometheus.query(R"(up{job="right"})"), 1.0);
    ASSERT_TRUE(
        waitUntil([&] { return prometheus.query(R"(up{job="wrong"})").has_value(); }, 30000));
    EXPECT_EQ(prometheus.query(R"(up{job="wrong"})"), 0.0);
    EXPECT_FALSE(prometheus.query(R"(qor_miner_hashes_total{job="wrong"})").has_value());
    // Plain HTTP on the port gets nothing.
    EXPECT_THROW(fetch(metricsPort, "/metrics"), std::runtime_error);

    miner.signal(SIGINT);
    EXPECT_EQ(miner.wait(10000), std::optional<int>(0)) << miner.standardError();
    prometheus.stop();
}

}  // namespace
