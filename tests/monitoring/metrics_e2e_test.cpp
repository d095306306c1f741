// The real qor-pool-miner with --metrics against the real pool simulator on 127.0.0.1: the
// option's errors, and what a rig's endpoints show in each mode, read over HTTP as a scraper
// would.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/metrics_address.h"
#include "pool/pool_connection.h"
#include "pool/pool_messages.h"
#include "tests/e2e/e2e_harness.h"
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
using MonitoringTest::HttpProbe;
using MonitoringTest::numberAt;
using MonitoringTest::parseStrictJson;
using MonitoringTest::ProbeReply;
using MonitoringTest::sampleValue;
using TestSupport::ChildProcess;
using TestSupport::SimulatorProcess;
using TestSupport::waitUntil;
using namespace std::chrono_literals;

namespace {

// Used both as the wait for a refused start to exit and as the wait for a rig to begin mining.
constexpr int kStartMs = 60000;  // self-tests, key derivation and the first job
// A 100-character payout address: /status may show only its first 18 and last 8 characters, and no
// endpoint may show 32 characters from either end.
const std::string kFullAddress = std::string(50, 'Q') + std::string(50, '7');

// A listening socket on 127.0.0.1 that holds a port for the test.
class PortHolder {
  public:
    // Binds port 0 and listens, so the chosen port stays taken for the object's lifetime and a
    // miner given that port must report it in use.
    PortHolder() {
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(socket, 4) != 0 ||
            ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot hold a port");
        }
        heldPort = ntohs(address.sin_port);
    }
    ~PortHolder() { ::close(socket); }
    std::uint16_t port() const { return heldPort; }

  private:
    int socket = -1;
    std::uint16_t heldPort = 0;
};

// A missing file gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `target` until it answers with `status`; the last reply either way.
ProbeReply waitForStatus(std::uint16_t port, const std::string& target, int status, int timeoutMs) {
    ProbeReply reply;
    // Refused connections and incomplete replies count as not ready, so this also waits out the
    // server's start. The waitUntil result is ignored: after a time-out the reply is the last one
    // received, or a default one with status 0, and callers must check its status.
    waitUntil(
        [&] {
            try {
                reply = fetch(port, target);
            } catch (const std::runtime_error&) {
                return false;
            }
            return reply.status == status;
        },
        timeoutMs);
    return reply;
}

// An absent series gives -1, so conditions such as >= 5 or == 0 stay false until it appears; a
// failed fetch throws to the caller.
double scraped(std::uint16_t port, const std::string& series) {
    const std::optional<double> value = sampleValue(fetch(port, "/metrics").body, series);
    return value.value_or(-1);
}

// "promtool check metrics" on a scrape: its exit status and what it printed.
std::pair<int, std::string> promtoolCheck(const std::string& scrape) {
    TestSupport::TemporaryDirectory directory("promtool");
    // The scrape goes through a temporary file fed to the tool's standard input by a shell; the
    // path is single-quoted and so must not contain a quote.
    const std::string file = directory.write("scrape.txt", scrape);
    ChildProcess promtool(
        {"/bin/sh", "-c", std::string(QOR_PROMTOOL) + " check metrics < '" + file + "'"});
    // A tool still running after 60 s gives status -1; output and errors are joined, so an empty
    // string means it printed nothing at all.
    const std::optional<int> status = promtool.wait(60000);
    return {status.value_or(-1), promtool.standardOutput() + promtool.standardError()};
}

// Each case must exit with status 1, print exactly the expected error and show no sign of mining,
// connecting or benchmarking; the simulator's work_requests of 0 at the end shows that no case
// reached the pool.
TEST(MetricsOption, BadValuesAndABusyPortStopTheStartBeforeAnyMining) {
    TestSupport::TestCertificates certificates;
    SimulatorProcess simulator(certificates, {});
    // Stays listening for the whole test so that every in-use case finds the port busy.
    PortHolder busy;
    const std::string inUse =
        "metrics address 127.0.0.1:" + std::to_string(busy.port()) + " is in use\n";
    const std::string badValue = std::string(Monitoring::kBadMetricsAddressMessage) + "\n";
    struct Case {
        std::vector<std::string> extra;  // after the pool options
        std::string error;
    };
    // A bare --metrics is refused by option parsing, not by the address parser; the in-use cases
    // cover a bare port, localhost, presigned and hash-benchmark modes, and 99999 shows that
    // --benchmark checks the value too.
    const std::vector<Case> cases = {
        {{"--metrics", "0"}, badValue},
        {{"--metrics", "65536"}, badValue},
        {{"--metrics", "example.com:9100"}, badValue},
        {{"--metrics", "1.2.3:9100"}, badValue},
        {{"--metrics", ""}, badValue},
        {{"--metrics"}, "unknown option; use --help\n"},
        {{"--metrics", std::to_string(busy.port())}, inUse},
        {{"--metrics", "localhost:" + std::to_string(busy.port())}, inUse},
        {{"--presigned", "--metrics", std::to_string(busy.port())}, inUse},
        {{"--benchmark-hash", "--metrics", std::to_string(busy.port())}, inUse},
        {{"--benchmark", "--metrics", "99999"}, badValue},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& argument : c.extra) {
            name += argument + " ";
        }
        SCOPED_TRACE(name);
        ChildProcess miner(minerArguments(simulator, certificates, c.extra));
        const std::optional<int> status = miner.wait(kStartMs);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(miner.standardError(), c.error);
        const std::string out = miner.standardOutput();
        EXPECT_EQ(out.find("Mining..."), std::string::npos) << out;
        EXPECT_EQ(out.find("Connecting to the pool..."), std::string::npos) << out;
        EXPECT_EQ(out.find("benchmark threads="), std::string::npos) << out;
    }
    EXPECT_EQ(simulator.stats()["work_requests"].getInteger(), 0);
}

// For both signing modes, each broken web configuration must stop the miner with status 1 and a
// single line of standard error naming the file and the problem.
TEST(MetricsWebConfig, BrokenFilesStopTheStartBeforeAnyMining) {
    TestSupport::TestCertificates certificates;
    SimulatorProcess simulator(certificates, {});
    TestSupport::TemporaryDirectory directory("qor-web-config");
    // A free port, so that each failure can come only from the configuration file.
    const std::string port = std::to_string(MonitoringTest::freeLoopbackPort());
    struct Case {
        std::string file;
        std::string problem;  // after "metrics web config FILE: "
    };
    // The TLS case points both files at a missing path and checks the message only up to the
    // cert_file name, leaving the rest free.
    const std::vector<Case> cases = {
        {directory.file("missing.yml"), "no such file"},
        {directory.write("malformed.yml", "basic_auth_users: [\n"), "not valid YAML"},
        {directory.write("unknown.yml", "tls_config: {}\n"), "unknown key tls_config"},
        {directory.write("hash.yml", "basic_auth_users:\n  u: secret\n"),
         "password of u is not a bcrypt hash"},
        {directory.write("tls.yml",
                         "tls_server_config:\n  cert_file: " + certificates.missingFile() +
                             "\n  key_file: " + certificates.missingFile() + "\n"),
         "cert_file " + certificates.missingFile() + ": "},
    };
    for (const std::string& mode : {std::string("--local-sign"), std::string("--presigned")}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(mode + " " + c.file);
            ChildProcess miner(
                minerArguments(simulator, certificates,
                               {mode, "--metrics", port, "--metrics-web-config", c.file}));
            const std::optional<int> status = miner.wait(kStartMs);
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(*status, 1);
            const std::string error = miner.standardError();
            // Checks the prefix only; the message may go on with more detail.
            EXPECT_EQ(error.rfind("metrics web config " + c.file + ": " + c.problem, 0), 0u)
                << error;
            // Exactly one newline: the whole error is one line.
            EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
            EXPECT_EQ(miner.standardOutput().find("Mining..."), std::string::npos);
        }
    }
    EXPECT_EQ(simulator.stats()["work_requests"].getInteger(), 0);
}

TEST(MetricsWebConfig, AnOpenNetworkAddressWithoutItIsWarnedOnce) {
    TestSupport::TestCertificates certificates;
    SimulatorProcess simulator(certificates, {});
    const std::string port = std::to_string(MonitoringTest::freeLoopbackPort());
    const std::string warning = "metrics address 0.0.0.0:" + port +
                                " is open to anyone on that network: no --metrics-web-config\n";
    ChildProcess open(minerArguments(simulator, certificates, {"--metrics", "0.0.0.0:" + port}));
    // Waiting for the start message ensures the option checks, and any warning, are done before
    // SIGINT.
    ASSERT_TRUE(open.waitForOutput(" thread pronti", kStartMs)) << open.standardError();
    open.signal(SIGINT);
    EXPECT_EQ(open.wait(30000), std::optional<int>(0));
    EXPECT_EQ(open.standardError(), warning);

    // Loopback, or a web configuration: no warning.
    TestSupport::TemporaryDirectory directory("qor-web-config");
    // A configuration holding only a rate limit is enough to silence the warning.
    const std::string config = directory.write("web.yml", "rate_limit:\n  burst: 10\n");
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--metrics", port},
          std::vector<std::string>{"--metrics", "0.0.0.0:" + port, "--metrics-web-config",
                                   config}}) {
        // Runs one after another on the same port, which each earlier run has released by exiting.
        ChildProcess quiet(minerArguments(simulator, certificates, extra));
        ASSERT_TRUE(quiet.waitForOutput(" thread pronti", kStartMs)) << quiet.standardError();
        quiet.signal(SIGINT);
        EXPECT_EQ(quiet.wait(30000), std::optional<int>(0));
        EXPECT_EQ(quiet.standardError(), "");
    }
}

// A local-sign rig against a simulator at difficulty 4 with status output every second; nothing is
// read from the endpoints until the pool has accepted 5 shares.
TEST(MetricsEndpoints, LocalSignRunShowsItsWorkAndNoSecret) {
    TestSupport::TestCertificates certificates;
    SimulatorProcess simulator(certificates, {"--difficulty", "4"});
    const std::uint16_t port = freeLoopbackPort();
    ChildProcess miner(minerArguments(
        simulator, certificates, {"--metrics", std::to_string(port), "--status-interval", "1"}));
    ASSERT_TRUE(simulator.waitForStat("accepted", 5, kStartMs)) << miner.standardError();

    const ProbeReply health = waitForStatus(port, "/health", 200, 30000);
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.body, "ok\n");

    // The scrape can lag the pool's count, so it is polled until it shows at least 5 accepted
    // shares and job height 1000, each read from its own scrape.
    ASSERT_TRUE(waitUntil(
        [&] {
            return scraped(port, R"(qor_miner_shares_total{result="accepted"})") >= 5 &&
                   scraped(port, "qor_miner_job_height") == 1000;
        },
        30000));
    const std::string pool = "127.0.0.1:" + std::to_string(simulator.port());
    const std::string scrape = fetch(port, "/metrics").body;
    EXPECT_GT(sampleValue(scrape, "qor_miner_hashes_total").value_or(0), 0) << scrape;
    // Thread labels start at 0, as the one-thread benchmark below shows, so this checks that the
    // second of the two threads hashed.
    EXPECT_GT(sampleValue(scrape, R"(qor_miner_thread_hashes_total{thread="1"})").value_or(0), 0);
    EXPECT_GE(
        sampleValue(scrape, R"(qor_miner_pool_requests_total{outcome="ok",path="/work",pool=")" +
                                pool + "\"}")
            .value_or(0),
        1)
        << scrape;
    EXPECT_EQ(sampleValue(scrape, R"(qor_miner_pool_active{pool=")" + pool + "\"}"), 1.0);
    EXPECT_EQ(sampleValue(scrape, "qor_miner_threads"), 2.0);
    EXPECT_EQ(
        sampleValue(scrape,
                    R"(qor_miner_build_info{mode="local_sign",version="5.0.0",worker="e2e-rig"})"),
        1.0);
    // The tool must accept the scrape with status 0 and print nothing, not even a warning.
    const auto [lintStatus, lint] = promtoolCheck(scrape);
    EXPECT_EQ(lintStatus, 0) << lint;
    EXPECT_EQ(lint, "");

    const auto status = parseStrictJson(fetch(port, "/status").body);
    EXPECT_EQ(status.get<std::string>("mode"), "local_sign");
    EXPECT_EQ(status.get<std::string>("worker"), "e2e-rig");
    EXPECT_EQ(status.get<std::string>("payout"),
              kFullAddress.substr(0, 18) + "..." + kFullAddress.substr(92));
    EXPECT_EQ(status.get<std::string>("pool.url"), simulator.url());
    EXPECT_EQ(numberAt(status, "job_height"), 1000);
    EXPECT_GE(numberAt(status, "shares.accepted"), 5);

    // A pool error text with quotes and backslashes reaches /status as written, in valid JSON.
    simulator.control(
        R"({"faults":[{"fault":"status","path":"/share","status":400,"error":"he said \"no\" \\ C:\\x\\ 'q'"}]})");
    // The fault answers /share with status 400 and an error holding quotes and backslashes;
    // /status is polled until pool.last_error is set, and every read must pass the strict parser.
    ASSERT_TRUE(waitUntil(
        [&] {
            return !parseStrictJson(fetch(port, "/status").body)
                        .get<std::string>("pool.last_error")
                        .empty();
        },
        60000));
    EXPECT_EQ(parseStrictJson(fetch(port, "/status").body).get<std::string>("pool.last_error"),
              R"(pool HTTP 400 he said \"no\" \\ C:\\x\\ 'q')");
    // The refused batch counts as rejected (once its submitter has taken the refusal, just
    // after the connection reported the error).
    EXPECT_TRUE(waitUntil(
        [&] { return scraped(port, R"(qor_miner_shares_total{result="rejected"})") > 0; }, 10000));

    // The miner secret, the seed the pool derives from it and the full payout address are
    // nowhere in what the endpoints show.
    const std::string secret =
        readFile(certificates.directory() + "/miner-secret.key").substr(0, 64);
    ASSERT_EQ(secret.size(), 64u);
    // A separate connection asks the simulator for local-sign work with the same address, worker
    // and secret, so the test learns the seed without taking it from the rig.
    Tavrin::PoolConnection connection(true, "127.0.0.1", simulator.port(), certificates.caFile());
    const std::string seed = Tavrin::readLocalSignSeed(connection.request(
        "/work", Tavrin::buildLocalSignWorkRequest(kFullAddress, "e2e-rig", 512,
                                                   Tavrin::nextRequestId(), secret)));
    ASSERT_EQ(seed.size(), 64u);
    // Checks all the endpoints, an unknown path among them, with GET and POST; a 32-character
    // piece from each end of every hidden value must be absent, so a partial copy also fails.
    for (const char* target : {"/metrics", "/status", "/health", "/nothing"}) {
        for (const std::string& method : {std::string("GET"), std::string("POST")}) {
            const std::string body = fetch(port, target, method).body;
            for (const std::string& hidden : {secret, seed, kFullAddress}) {
                EXPECT_EQ(body.find(hidden.substr(0, 32)), std::string::npos)
                    << method << " " << target << " shows " << hidden;
                EXPECT_EQ(body.find(hidden.substr(hidden.size() - 32)), std::string::npos)
                    << method << " " << target << " shows " << hidden;
            }
        }
    }

    // SIGINT ends the run at once even with a client holding a connection open.
    HttpProbe silent(port);
    const auto signalledAt = std::chrono::steady_clock::now();
    miner.signal(SIGINT);
    EXPECT_EQ(miner.wait(10000), std::optional<int>(0)) << miner.standardError();
    EXPECT_LT(std::chrono::steady_clock::now() - signalledAt, 5s);
    // The probe sent nothing, so readable with end of stream means the server closed it.
    EXPECT_TRUE(silent.closedByServer(5000));
}

// A presigned rig with 8-record batches; once the pool stops handing out work, the rig's accepted
// count must equal the pool's exactly.
TEST(MetricsEndpoints, PresignedRunCountsWhatThePoolAcknowledged) {
    TestSupport::TestCertificates certificates;
    SimulatorProcess simulator(certificates, {"--presigned-difficulty", "2"});
    const std::uint16_t port = freeLoopbackPort();
    ChildProcess miner({QOR_MINER_BINARY, "--presigned", "--pool", simulator.url(), "--ca-file",
                        certificates.caFile(), "--address", kFullAddress, "--worker", "e2e-rig",
                        "-t", "2", "--batch", "8", "--metrics", std::to_string(port)});
    ASSERT_TRUE(simulator.waitForStat("batches_answered", 3, 120000)) << miner.standardError();
    EXPECT_EQ(waitForStatus(port, "/health", 200, 30000).status, 200);
    // No more work: what was fetched is hashed, sent and acknowledged, then the rig waits.
    simulator.control(R"({"faults":[{"fault":"status","path":"/work","status":503,"times":-1}]})");
    const std::string accepted = R"(qor_miner_shares_total{result="accepted"})";
    // Once the pool has no batch out (hashed, sent and answered) and the rig waits for no
    // acknowledgement, the rig has counted exactly what the pool accepted.
    std::int64_t poolAccepted = -1;
    // Waits until the pool has no batch in flight and has accepted something, and the rig shows no
    // pending shares; poolAccepted lives outside the lambda so the failure message can show it.
    ASSERT_TRUE(waitUntil(
        [&] {
            const Common::JsonValue stats = simulator.stats();
            poolAccepted = stats["accepted"].getInteger();
            return stats["in_flight"].getInteger() == 0 && poolAccepted > 0 &&
                   scraped(port, "qor_miner_shares_pending") == 0;
        },
        120000))
        << "pool " << poolAccepted << ", metrics " << scraped(port, accepted);
    const std::string scrape = fetch(port, "/metrics").body;
    // Compared with a fresh read of the pool's stats; the count no longer moves once no work is
    // handed out.
    EXPECT_EQ(sampleValue(scrape, accepted),
              static_cast<double>(simulator.stats()["accepted"].getInteger()));
    EXPECT_EQ(sampleValue(scrape, R"(qor_miner_shares_total{result="rejected"})"), 0.0);
    // Every record hashed counts once: at least the batches acknowledged, 8 records each.
    EXPECT_GE(sampleValue(scrape, "qor_miner_hashes_total").value_or(0),
              8.0 * static_cast<double>(simulator.stats()["batches_answered"].getInteger()));
    const std::string pool = "127.0.0.1:" + std::to_string(simulator.port());
    // The /work requests refused with 503 after the fault count with outcome http_error.
    EXPECT_GE(
        sampleValue(scrape,
                    R"(qor_miner_pool_requests_total{outcome="http_error",path="/work",pool=")" +
                        pool + "\"}")
            .value_or(0),
        1)
        << scrape;
    EXPECT_EQ(
        sampleValue(scrape,
                    R"(qor_miner_build_info{mode="presigned",version="5.0.0",worker="e2e-rig"})"),
        1.0);
    miner.signal(SIGINT);
    EXPECT_EQ(miner.wait(10000), std::optional<int>(0)) << miner.standardError();
}

// A hash benchmark needs no pool or certificates; its metrics server must answer while it runs,
// and its build info shows worker "rig".
TEST(MetricsEndpoints, AHashBenchmarkCanBeScrapedWhileItRuns) {
    const std::uint16_t port = freeLoopbackPort();
    ChildProcess miner({QOR_MINER_BINARY, "--benchmark-hash", "-t", "1", "--batch", "4",
                        "--metrics", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(waitUntil(
        [&] {
            // Fetching throws until the server listens, so an exception counts as not ready yet.
            try {
                return scraped(port, R"(qor_miner_thread_hashes_total{thread="0"})") > 0;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        kStartMs))
        << miner.standardOutput() << miner.standardError();
    EXPECT_EQ(fetch(port, "/health").body, "ok\n");
    const std::string scrape = fetch(port, "/metrics").body;
    EXPECT_EQ(sampleValue(scrape,
                          R"(qor_miner_build_info{mode="benchmark",version="5.0.0",worker="rig"})"),
              1.0);
    // In benchmark mode the pool member of /status must read as the text null.
    EXPECT_EQ(parseStrictJson(fetch(port, "/status").body).get_child("pool").data(), "null");
    // The benchmark ends by itself with status 0 and prints its summary line for one thread.
    const std::optional<int> status = miner.wait(120000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << miner.standardError();
    EXPECT_NE(miner.standardOutput().find("benchmark threads=1 attempts="), std::string::npos);
}

}  // namespace
