// The monitoring listener over real loopback connections: what it answers, and that no client
// (silent, slow, too many, or one that holds its connection) can stop it from serving others
// or from stopping.

#include "monitoring/metrics_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/monitoring_service.h"
#include "tests/monitoring/http_probe.h"
#include "tests/monitoring/metrics_text.h"
#include "tests/support/wait_until.h"

using Monitoring::HttpReply;
using Monitoring::ListenerLimits;
using Monitoring::MetricsAddress;
using Monitoring::MetricsListener;
using MonitoringTest::fetch;
using MonitoringTest::HttpProbe;
using MonitoringTest::ProbeReply;
using MonitoringTest::requestText;
using TestSupport::waitUntil;
using namespace std::chrono_literals;

namespace {

// Port 0 lets the system pick a free port; tests read the one actually bound through port().
const MetricsAddress kAnyPort{"127.0.0.1", 0};

// A listener whose handler answers every path with a body naming it, counting the calls.
class ListenerFixture : public ::testing::Test {
  protected:
    // Builds the listener and starts serving. The handler counts every call in `handled` before
    // choosing a reply, so a call that throws is counted too. Branch order matters: "/throw" and
    // "/missing" are checked before the method, so POST to either never yields 405. The timer
    // callback only counts `ticks`.
    void start(ListenerLimits limits = {}) {
        listener = std::make_unique<MetricsListener>(
            kAnyPort,
            [this](std::string_view method, std::string_view target) {
                ++handled;
                if (target == "/throw") {
                    throw std::runtime_error("handler failed");
                }
                if (target == "/missing") {
                    return HttpReply{404, "text/plain", "not found\n", ""};
                }
                if (method == "POST") {
                    return HttpReply{405, "text/plain", "method not allowed\n", "GET, HEAD"};
                }
                return HttpReply{200, "text/plain", "served " + std::string(target) + "\n", ""};
            },
            [this] { ++ticks; }, limits);
    }
    // Valid only after start(); before it `listener` is null.
    std::uint16_t port() const { return listener->port(); }

    std::atomic<int> handled{0};
    std::atomic<int> ticks{0};
    std::unique_ptr<MetricsListener> listener;
};

TEST_F(ListenerFixture, AnswersRequestsAndRefusesBodiesAndGarbage) {
    start();
    ProbeReply get = fetch(port(), "/metrics");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "served /metrics\n");
    EXPECT_EQ(get.headers.at("content-type"), "text/plain");
    // "served /metrics\n" is 6 + 1 + 8 + 1 = 16 bytes, so the length header must match the body
    // exactly.
    EXPECT_EQ(get.headers.at("content-length"), "16");

    // HEAD: the same head, no body.
    HttpProbe head(port());
    head.send(requestText("HEAD", "/metrics"));
    const std::optional<ProbeReply> headReply = head.readReply(true);
    ASSERT_TRUE(headReply.has_value());
    EXPECT_EQ(headReply->status, 200);
    // HEAD must report the length the GET body would have, 16, while sending no body.
    EXPECT_EQ(headReply->headers.at("content-length"), "16");
    EXPECT_TRUE(head.closedByServer(10000));
    // Nothing after the head shows that no body bytes followed it.
    EXPECT_EQ(head.leftover(), "");

    const ProbeReply post = fetch(port(), "/metrics", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers.at("allow"), "GET, HEAD");
    EXPECT_EQ(fetch(port(), "/missing").status, 404);
    // A handler that throws becomes a 500 reply rather than a dropped connection.
    EXPECT_EQ(fetch(port(), "/throw").status, 500);

    struct Refused {
        const char* name;
        std::string request;
        int status;
    };
    const Refused refused[] = {
        {"body", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"chunked body",
         "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         413},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"huge head", "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n",
         400},
    };
    // Taken after the accepted requests above, so the check below counts only the refused ones.
    const int handledBefore = handled.load();
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        HttpProbe probe(port());
        try {
            probe.send(r.request);
        } catch (const std::runtime_error&) {
            // The server may close while a long request is still being written.
        }
        const std::optional<ProbeReply> reply = probe.readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, r.status);
        // Each refusal also ends the connection, so no leftover bytes of the refused request are
        // read as a next request.
        EXPECT_TRUE(probe.closedByServer(10000));
    }
    // Refusals happen while the head is read, before dispatch, so `handled` stays where it was.
    EXPECT_EQ(handled.load(), handledBefore) << "a refused request reached the handler";
}

TEST_F(ListenerFixture, KeptAliveConnectionsServeOneRequestAfterAnother) {
    start();
    HttpProbe probe(port());
    for (const char* target : {"/metrics", "/status", "/health"}) {
        probe.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // Reading each reply before the next send keeps the requests strictly one after another on
        // the same connection.
        const std::optional<ProbeReply> reply = probe.readReply();
        ASSERT_TRUE(reply.has_value()) << target;
        EXPECT_EQ(reply->body, std::string("served ") + target + "\n");
    }
    // HTTP/1.0 without keep-alive: one reply, then the server closes.
    probe.send("GET /metrics HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(probe.readReply().has_value());
    EXPECT_TRUE(probe.closedByServer(10000));
}

TEST_F(ListenerFixture, SilentAndSlowClientsAreCutAtTheReadDeadlineAndBlockNoOne) {
    ListenerLimits limits;
    // Short enough for the silent client to be cut well within the 30 s wait below.
    limits.readDeadline = 500ms;
    start(limits);
    HttpProbe silent(port());
    // Another client is served at once while the silent one holds its connection.
    EXPECT_EQ(fetch(port(), "/metrics").status, 200);
    EXPECT_TRUE(silent.closedByServer(30000)) << "the silent client was never let go";

    // Sending a byte now and then does not extend the deadline: it covers the whole head.
    HttpProbe slow(port());
    slow.send("GET /metrics HTTP/1.1\r\nX-Slow: ");
    bool cut = false;
    // Bounds the loop; each pass sends one byte, then polls 50 ms for a close. A failed send or a
    // close both count as being cut.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!cut && std::chrono::steady_clock::now() < giveUp) {
        try {
            slow.send("x");
        } catch (const std::runtime_error&) {
            cut = true;
        }
        cut = cut || slow.closedByServer(50);
    }
    EXPECT_TRUE(cut) << "a client trickling its head held the connection";
    // Only the fetch above reached the handler; neither the silent nor the trickling client ever
    // completed a head.
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(ListenerFixture, AtMostMaxConnectionsAtOnceANewcomerTakesTheIdlestPlace) {
    ListenerLimits limits;
    limits.maxConnections = 2;
    // Long enough that no connection in this test is cut by the read deadline, so any close comes
    // from the connection limit.
    limits.readDeadline = 60s;
    start(limits);
    auto first = std::make_unique<HttpProbe>(port());
    HttpProbe second(port());
    // Both places are taken once the listener has accepted them: a kept-alive request on each,
    // the first one's answered first, so it has been idle longest.
    for (HttpProbe* probe : {first.get(), &second}) {
        probe->send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(probe->readReply().has_value());
    }
    HttpProbe third(port());
    third.send(requestText("GET", "/status"));
    const std::optional<ProbeReply> reply = third.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "served /status\n");
    // Still two at most: the idlest connection gave its place, the other one still serves.
    EXPECT_TRUE(first->closedByServer(10000));
    second.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::optional<ProbeReply> again = second.readReply();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "served /health\n");
    // Two first requests, the third client's and the second client's follow-up: 4 calls.
    EXPECT_EQ(handled.load(), 4);
}

TEST(MetricsListener, FiftyConcurrentScrapesOfTheRealMonitorAllSucceed) {
    Monitoring::MonitorSettings settings;
    settings.version = "5.0.0";
    settings.mode = "benchmark";
    settings.threads = 4;
    // The real service on a system-chosen port. The scope attaches a source whose only counter
    // grows by one on each read. Every scrape therefore sees a hash total, without real hashing
    // threads.
    Monitoring::MonitoringService service(kAnyPort, settings);
    std::atomic<std::uint64_t> attempts{0};
    Monitoring::HashingScope scope(
        &service.monitor(),
        Monitoring::HashingSource{
            [&attempts] {
                return std::vector<std::uint64_t>{attempts.fetch_add(1), 0, 0, 0};
            },
            {}});

    constexpr int kClients = 50;
    std::vector<std::thread> clients;
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    for (int i = 0; i < kClients; ++i) {
        // `i` is captured by value so each thread keeps its own index. Even indices scrape
        // /metrics and odd ones /status, 25 of each.
        clients.emplace_back([&, i] {
            try {
                // A /metrics reply passes if the hash total series is present. A /status reply
                // passes if its JSON carries the configured mode.
                const ProbeReply reply = fetch(service.port(), i % 2 == 0 ? "/metrics" : "/status");
                const bool ok =
                    reply.status == 200 &&
                    (i % 2 == 0 ? MonitoringTest::sampleValue(reply.body, "qor_miner_hashes_total")
                                      .has_value()
                                : reply.body.find("\"mode\":\"benchmark\"") != std::string::npos);
                if (!ok) {
                    throw std::runtime_error("status " + std::to_string(reply.status) + ": " +
                                             reply.body);
                }
            } catch (const std::exception& error) {
                // Failures from any client thread go into one vector, so pushes are serialised.
                std::lock_guard<std::mutex> lock(failuresMutex);
                failures.push_back(error.what());
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

TEST_F(ListenerFixture, StopsAtOnceWhileClientsHoldTheirConnections) {
    ListenerLimits limits;
    // With a 60 s deadline, only stopping the listener can close these connections within the 10 s
    // bound below.
    limits.readDeadline = 60s;
    start(limits);
    HttpProbe silent(port());
    HttpProbe idle(port());
    idle.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.readReply().has_value());
    HttpProbe halfway(port());
    halfway.send("GET /metr");
    // Only the idle client's request has reached the handler; the halfway one has sent an
    // incomplete head.
    ASSERT_TRUE(waitUntil([&] { return handled.load() == 1; }, 10000));

    const auto before = std::chrono::steady_clock::now();
    // Destroying the listener stops it; the elapsed time measures how long stopping takes.
    listener.reset();
    // Far below the 60 s the clients could otherwise hold it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(silent.closedByServer(10000));
    EXPECT_TRUE(idle.closedByServer(10000));
    EXPECT_TRUE(halfway.closedByServer(10000));
}

TEST_F(ListenerFixture, TheTimerTicksOnTheListenersThread) {
    ListenerLimits limits;
    // At 20 ms, three ticks take about 60 ms, far inside the 30 s wait.
    limits.tickInterval = 20ms;
    start(limits);
    EXPECT_TRUE(waitUntil([&] { return ticks.load() >= 3; }, 30000));
}

TEST_F(ListenerFixture, ABusyPortAndAnAddressNotOfThisMachineAreClearErrors) {
    start();
    // The port the fixture's listener already holds.
    const MetricsAddress taken{"127.0.0.1", port()};
    try {
        MetricsListener second(
            taken, [](std::string_view, std::string_view) { return HttpReply{}; }, [] {});
        ADD_FAILURE() << "bound a port in use";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "metrics address 127.0.0.1:" + std::to_string(port()) + " is in use");
    }
    // 192.0.2.1 (TEST-NET-1) is no address of this machine.
    try {
        MetricsListener foreign(
            MetricsAddress{"192.0.2.1", 9100},
            [](std::string_view, std::string_view) { return HttpReply{}; }, [] {});
        ADD_FAILURE() << "bound an address of another machine";
    } catch (const std::runtime_error& error) {
        // rfind at position 0 tests for a prefix, because the text after the address comes from
        // the system's error.
        EXPECT_EQ(std::string(error.what()).rfind("metrics address 192.0.2.1:9100: ", 0), 0u)
            << error.what();
    }
    // The first listener still serves.
    EXPECT_EQ(fetch(port(), "/metrics").status, 200);
}

}  // namespace
