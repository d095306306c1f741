// The qor-pool-simulator program as the tests and integrators start it: its port line, its
// counters on SIGTERM, HTTPS with a given certificate, and its refusal to listen beyond loopback.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pool/pool_connection.h"
#include "pool/pool_messages.h"
#include "tests/support/child_process.h"
#include "tests/support/error_text.h"
#include "tests/support/simulator_process.h"
#include "tests/support/test_certificates.h"

using namespace Tavrin;

using Common::JsonValue;
using TestSupport::ChildProcess;
using TestSupport::SimulatorProcess;

namespace {

// A fixed lowercase 64-digit hex miner secret sent with each local-sign work request.
const std::string kSecret = "5f1bd810394bc8cd1c4d0a33e37351a7f144b32ddc62280eab306c488d5ee6af";

TEST(PoolSimulatorExecutable, AnnouncesItsPortServesAndReportsCountersOnSigterm) {
    // Port 0 lets the program choose a free port; --range and --difficulty set the work it hands
    // out, and --fault queues one 503 for the first /work request.
    SimulatorProcess simulator(
        {"--port", "0", "--range", "32", "--difficulty", "3", "--fault",
         R"({"fault":"status","path":"/work","status":503,"error":"busy"})"});
    const std::string output = simulator.process().standardOutput();
    // Standard output is exactly one line naming the address and port the program listens on.
    ASSERT_EQ(output, "listening 127.0.0.1:" + std::to_string(simulator.port()) + "\n");

    PoolConnection connection(false, "127.0.0.1", simulator.port(), "");
    // Both requests carry the request id "9-9", so it shows up twice in the final request_ids.
    const JsonValue request =
        buildLocalSignWorkRequest("QOR1payout", "rig-1", 4096, "9-9", kSecret);
    try {
        connection.request("/work", request);
        ADD_FAILURE() << "the queued fault must answer first";
    } catch (const PoolTransportError& error) {
        EXPECT_STREQ(error.what(), "pool HTTP 503 busy");
    }
    // The second request gets real work whose count and difficulty echo --range and --difficulty.
    const LocalSignWork work = parseLocalSignWork(connection.request("/work", request));
    EXPECT_EQ(work.count, 32);
    EXPECT_EQ(work.difficulty, 3);

    // Stopping must end the program with exit status 0; the counters it reports then include the
    // faulted request in work_requests.
    EXPECT_EQ(simulator.stop(), 0);
    const JsonValue stats = simulator.finalStats();
    EXPECT_EQ(stats["work_requests"].getInteger(), 2);
    EXPECT_EQ(stats["faults_applied"].getInteger(), 1);
    EXPECT_EQ(stats["request_ids"].toString(), R"(["9-9","9-9"])");
}

TEST(PoolSimulatorExecutable, ServesHttpsWithTheGivenCertificate) {
    TestSupport::TestCertificates certificates;
    // The fixture serves HTTPS with these certificates, and --json makes /work answer with a
    // Base64 "work" member.
    SimulatorProcess simulator(certificates, {"--json"});
    const std::string output = simulator.process().standardOutput();
    ASSERT_EQ(output, "listening 127.0.0.1:" + std::to_string(simulator.port()) + "\n");

    // TLS is on and the connection checks the server against the test CA file.
    PoolConnection connection(true, "127.0.0.1", simulator.port(), certificates.caFile());
    JsonValue reply = connection.request(
        "/work",
        buildPresignedWorkRequest(buildPresignedBaseRequest(1, "QOR1payout", "rig-1"), "3-4"));
    EXPECT_TRUE(reply.contains("work")) << "--json answers with Base64 records";
    EXPECT_EQ(takePresignedRecords(reply, 1).size(), kWorkRecordSize);
    // Releasing the one job leaves nothing in flight, and the handshake counter shows the TLS
    // connection succeeded.
    connection.request("/share", buildReleaseBody(reply["job"]));

    EXPECT_EQ(simulator.stop(), 0);
    const JsonValue stats = simulator.finalStats();
    EXPECT_EQ(stats["releases"].getInteger(), 1);
    EXPECT_EQ(stats["in_flight"].getInteger(), 0);
    EXPECT_EQ(stats["tls_handshake_failures"].getInteger(), 0);
}

TEST(PoolSimulatorExecutable, RefusesToListenBeyondLoopback) {
    // Run directly with a wildcard bind, the program exits with status 1 within the 20000 bound
    // and prints nothing on standard output.
    ChildProcess process({SimulatorProcess::program(), "--bind", "0.0.0.0"});
    EXPECT_EQ(process.wait(20000), std::optional<int>(1));
    EXPECT_EQ(process.standardOutput(), "");
    // The fixture reports why instead of waiting for a port.
    const std::string error = TestSupport::errorText([] {
        SimulatorProcess simulator({"--bind", "0.0.0.0"});
    });
    EXPECT_EQ(error.rfind("pool simulator did not listen: ", 0), 0u) << error;
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
}
}  // namespace
