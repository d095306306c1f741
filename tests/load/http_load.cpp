// Load check of the HTTP client: many sequential kept-alive requests to a loopback server,
// printing the request rate and the process's open descriptors and resident memory before and
// after. Exits with status 1 when either grew.
//
//   build/tests/load/qor-http-load [--requests N] [--tls]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pool/http_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/process_resources.h"
#include "tests/support/test_certificates.h"

namespace {

using TestSupport::openDescriptorCount;
using TestSupport::residentKiB;

// Resident memory may move by a few allocator pages; anything beyond this is growth.
constexpr long kResidentSlackKiB = 1024;

}  // namespace

// Reads options, starts the loopback server, runs a warm-up, then times the measured requests
// between two resource samples.
int main(int argc, char** argv) {
    long requests = 10000;
    bool useTls = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A count that std::atol cannot read becomes 0. A missing count falls through to the usage
        // message.
        if (arg == "--requests" && i + 1 < argc) {
            requests = std::atol(argv[++i]);
        } else if (arg == "--tls") {
            useTls = true;
        } else {
            // Bad arguments exit with 2, apart from the 1 used for a failed request or for growth.
            std::fprintf(stderr, "usage: %s [--requests N] [--tls]\n", argv[0]);
            return 2;
        }
    }

    // Created only for TLS and held until main returns, since the client is later built from its
    // CA file.
    std::unique_ptr<TestSupport::TestCertificates> certificates;
    TestSupport::ServerOptions options;
    // No per-request record is kept, since such records would live in this process and show up as
    // memory growth.
    options.recordRequests = false;
    if (useTls) {
        certificates = std::make_unique<TestSupport::TestCertificates>();
        options.tls = certificates->localhostServer();
    }
    // One reply string is built up front, captured by reference and handed out for every request.
    const std::string reply = TestSupport::LoopbackHttpServer::response(
        200, "{\"status\":\"OK\",\"accepted\":1}", "Content-Type: application/json\r\n");
    TestSupport::LoopbackHttpServer server(
        [&reply](const TestSupport::ReceivedRequest&) { return TestSupport::ServerReply{reply}; },
        options);

    System::Dispatcher dispatcher;
    // The TLS client connects by name, matching the localhost server certificate. The plain client
    // uses the loopback address.
    std::unique_ptr<Tavrin::HttpClient> client =
        useTls ? std::make_unique<Tavrin::HttpClient>(dispatcher, "localhost", server.port(),
                                                      certificates->caFile(), "", true)
               : std::make_unique<Tavrin::HttpClient>(dispatcher, "127.0.0.1", server.port());
    client->setTimeout(std::chrono::seconds(15));

    // One request object is reused for every call. It asks the server to keep the connection open,
    // and the connection count printed at the end shows whether it did.
    Tavrin::HttpRequest request("POST", "/share");
    request.addHeader("Content-Type", "application/json");
    request.addHeader("Connection", "keep-alive");
    request.setBody("{\"job_id\":\"load\",\"nonce\":\"00000000\",\"result\":\"" +
                    std::string(64, 'a') + "\"}");
    // Any non-200 status or empty body ends the program at once with status 1.
    auto run = [&](long count) {
        for (long i = 0; i < count; ++i) {
            Tavrin::HttpResponse response;
            client->request(request, response);
            if (response.getStatus() != 200 || response.getBody().empty()) {
                std::fprintf(stderr, "bad reply at request %ld\n", i);
                std::exit(1);
            }
        }
    };

    run(200);  // warm-up: connection, pooled coroutine stacks, allocator arenas
    // Sampled after the warm-up, so one-time setup is not counted as growth.
    const std::size_t fdBefore = openDescriptorCount();
    const long rssBefore = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    run(requests);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t fdAfter = openDescriptorCount();
    const long rssAfter = residentKiB();

    std::printf("%s: %ld requests in %.3f s = %.0f requests/s over %zu connection(s)\n",
                useTls ? "https" : "http", requests, seconds,
                static_cast<double>(requests) / seconds, server.acceptedConnections());
    std::printf("open descriptors: %zu before, %zu after\n", fdBefore, fdAfter);
    std::printf("resident memory: %ld KiB before, %ld KiB after\n", rssBefore, rssAfter);
    // Any extra descriptor counts as growth, but memory counts only beyond the slack: 50000 KiB
    // before and 51024 after passes, while 51025 fails.
    const bool grew = fdAfter > fdBefore || rssAfter > rssBefore + kResidentSlackKiB;
    std::printf("%s\n", grew ? "GROWTH DETECTED" : "no growth");
    return grew ? 1 : 0;
}
