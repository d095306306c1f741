// The monitoring listener with a web configuration file, against real clients on 127.0.0.1:
// TLS (versions, client certificates), passwords, headers, the rate limit, re-reading the file,
// and the places at the connection cap under hostile clients.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/metrics_listener.h"
#include "monitoring/web_access.h"
#include "tests/monitoring/bcrypt_hash.h"
#include "tests/monitoring/http_probe.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Monitoring::HttpReply;
using Monitoring::ListenerLimits;
using Monitoring::MetricsAddress;
using Monitoring::MetricsListener;
using Monitoring::WebAccess;
using MonitoringTest::basicAuthorization;
using MonitoringTest::HttpProbe;
using MonitoringTest::requestText;

// What a client made of one request over TLS.
struct TlsReply {
    // Stays 0 only if no reply was read, but tlsGet then returns nullopt, so a reply always
    // carries the server's status.
    unsigned status = 0;
    std::string body;
    // Names are kept exactly as the server sent them and compared case-sensitively, and a repeated
    // name keeps its last value.
    std::map<std::string, std::string> headers;
};

struct TlsClientOptions {
    std::string authorization;
    // Borrowed: the identity must outlive the call. When null, the client presents no certificate.
    const TestSupport::ServerIdentity* clientIdentity = nullptr;
    // An OpenSSL protocol constant such as TLS1_2_VERSION, passed straight to
    // SSL_CTX_set_max_proto_version.
    int maxVersion = 0;  // 0: the library's newest
};

// One GET over TLS trusting `caFile`; nothing when the handshake or the exchange fails.
std::optional<TlsReply> tlsGet(std::uint16_t port, const std::string& caFile,
                               const std::string& target, const TlsClientOptions& options = {}) {
    // Any failure, from loading files through the handshake to reading the reply, throws and
    // becomes nullopt, so callers cannot tell a refused handshake from a dropped exchange.
    try {
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        context.load_verify_file(caFile);
        // verify_peer makes the handshake fail unless the server's certificate chains to caFile.
        context.set_verify_mode(asio::ssl::verify_peer);
        if (options.maxVersion != 0) {
            SSL_CTX_set_max_proto_version(context.native_handle(), options.maxVersion);
        }
        if (options.clientIdentity != nullptr) {
            context.use_certificate_chain_file(options.clientIdentity->certificateFile);
            context.use_private_key_file(options.clientIdentity->privateKeyFile,
                                         asio::ssl::context::pem);
        }
        beast::ssl_stream<beast::tcp_stream> stream(io, context);
        beast::get_lowest_layer(stream).expires_after(20s);
        beast::get_lowest_layer(stream).connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        stream.handshake(asio::ssl::stream_base::client);
        http::request<http::empty_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "localhost");
        if (!options.authorization.empty()) {
            request.set(http::field::authorization, options.authorization);
        }
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        // result_int gives the numeric status even for codes that Beast has no name for.
        TlsReply reply{response.result_int(), response.body(), {}};
        for (const auto& field : response) {
            reply.headers[std::string(field.name_string())] = std::string(field.value());
        }
        return reply;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A header of a reply; empty when it has none.
template <typename Reply>
std::string header(const Reply& reply, const std::string& name) {
    const auto found = reply.headers.find(name);
    return found == reply.headers.end() ? std::string() : found->second;
}

// A log the listener's thread writes and the test reads.
class SharedLog : public std::stringbuf {
  public:
    // Reading takes the same lock as writing, so the text is never copied while a write is in
    // progress.
    std::string text() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return str();
    }

  protected:
    // Both write paths of stringbuf are locked: xsputn for blocks, overflow for single characters
    // and for growing the buffer.
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return std::stringbuf::xsputn(data, size);
    }
    int_type overflow(int_type c) override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return std::stringbuf::overflow(c);
    }

  private:
    std::recursive_mutex mutex;  // the buffer's xsputn calls its overflow
};

// Each test calls start once. The listener is declared last, so it is destroyed first, while the
// log, file and certificates it uses still exist.
class WebListenerTest : public ::testing::Test {
  protected:
    // Writes the configuration file (its text) and starts a listener that reads it.
    void start(const std::string& text, ListenerLimits limits = {}) {
        // The path is kept for rewrite, for removing the file and for matching the log lines that
        // name it.
        path = directory.write("web.yml", text);
        listener = std::make_unique<MetricsListener>(
            MetricsAddress{"127.0.0.1", 0},
            [this](std::string_view, std::string_view target) {
                // Counts only requests that passed TLS, passwords and the rate limit, so a test
                // can prove that a refused request never reached the handler. It is atomic because
                // the listener's thread runs the handler.
                ++handled;
                return HttpReply{200, "text/plain", "served " + std::string(target) + "\n", ""};
            },
            [] {}, limits, std::make_unique<WebAccess>(path, Common::Clock::real(), log));
    }
    // Replaces the file; the modification time moves on so that the change is seen even within
    // the file system's time resolution.
    void rewrite(const std::string& text) {
        // Writing a new file and renaming it over the old one replaces it in one step, so the
        // listener never reads a half-written file.
        directory.write("web.yml.new", text);
        std::rename(directory.file("web.yml.new").c_str(), path.c_str());
    }
    // start binds port 0 so the system picks a free port; this reads back the one bound.
    std::uint16_t port() const { return listener->port(); }

    // extra goes inside the TLS section, so callers indent it by two spaces.
    std::string tlsSection(const std::string& extra = "") const {
        return "tls_server_config:\n  cert_file: " +
               certificates.localhostServer().certificateFile +
               "\n  key_file: " + certificates.localhostServer().privateKeyFile + "\n" + extra;
    }

    TestSupport::TestCertificates certificates;
    TestSupport::TemporaryDirectory directory{"qor-web-listener"};
    std::string path;
    SharedLog logBuffer;
    std::ostream log{&logBuffer};
    std::atomic<int> handled{0};
    std::unique_ptr<MetricsListener> listener;
};

TEST_F(WebListenerTest, TlsWithPasswordsAndHeaders) {
    start(tlsSection() +
          "basic_auth_users:\n  prometheus: " + MonitoringTest::bcryptHash("scrape-me") +
          "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n"
          "    Strict-Transport-Security: max-age=31536000\n");
    const std::string ca = certificates.caFile();

    // With no credentials the reply is 401 with the Basic challenge, and the configured headers
    // are added even to the refusal.
    const std::optional<TlsReply> none = tlsGet(port(), ca, "/metrics");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->status, 401u);
    EXPECT_EQ(header(*none, "WWW-Authenticate"), "Basic");
    EXPECT_EQ(header(*none, "X-Frame-Options"), "deny");

    const std::optional<TlsReply> wrong =
        tlsGet(port(), ca, "/metrics", {basicAuthorization("prometheus", "guess")});
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->status, 401u);
    EXPECT_EQ(header(*wrong, "WWW-Authenticate"), "Basic");
    // Neither refused request reached the handler.
    EXPECT_EQ(handled.load(), 0);

    const std::optional<TlsReply> right =
        tlsGet(port(), ca, "/metrics", {basicAuthorization("prometheus", "scrape-me")});
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(right->status, 200u);
    EXPECT_EQ(right->body, "served /metrics\n");
    EXPECT_EQ(header(*right, "X-Frame-Options"), "deny");
    EXPECT_EQ(header(*right, "Strict-Transport-Security"), "max-age=31536000");
    // Only the right password reaches the handler, once.
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(WebListenerTest, PlainHttpToATlsPortGetsNoMetrics) {
    start(tlsSection());
    HttpProbe probe(port());
    probe.send(requestText("GET", "/metrics"));
    const std::optional<MonitoringTest::ProbeReply> reply = probe.readReply();
    // Whatever the server does with plaintext bytes, such as an error reply, a close or silence,
    // it must not be a 200.
    EXPECT_FALSE(reply.has_value() && reply->status == 200);
    EXPECT_EQ(handled.load(), 0);
    // TLS on the same port works.
    const std::optional<TlsReply> tls = tlsGet(port(), certificates.caFile(), "/metrics");
    ASSERT_TRUE(tls.has_value());
    EXPECT_EQ(tls->status, 200u);
}

TEST_F(WebListenerTest, ClientCertificatesRequiredAndChecked) {
    start(tlsSection("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " +
                     certificates.caFile() + "\n"));
    const std::string ca = certificates.caFile();
    // TLS 1.3 clients learn of a refused certificate only when they read: either way, nothing.
    EXPECT_FALSE(tlsGet(port(), ca, "/metrics").has_value());
    TlsClientOptions untrusted;
    untrusted.clientIdentity = &certificates.untrustedClient();
    // A certificate from an issuer that is not in client_ca_file is refused like no certificate at
    // all.
    EXPECT_FALSE(tlsGet(port(), ca, "/metrics", untrusted).has_value());
    EXPECT_EQ(handled.load(), 0);

    TlsClientOptions trusted;
    trusted.clientIdentity = &certificates.client();
    const std::optional<TlsReply> reply = tlsGet(port(), ca, "/metrics", trusted);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200u);
}

TEST_F(WebListenerTest, MinimumVersionIsKept) {
    start(tlsSection("  min_version: TLS13\n"));
    TlsClientOptions old;
    // A client capped at TLS 1.2 shares no version with a TLS 1.3 floor. The default client on the
    // next line then shows that the server is up.
    old.maxVersion = TLS1_2_VERSION;
    EXPECT_FALSE(tlsGet(port(), certificates.caFile(), "/metrics", old).has_value());
    EXPECT_TRUE(tlsGet(port(), certificates.caFile(), "/metrics").has_value());
}

TEST_F(WebListenerTest, AFloodOfWrongPasswordsGetsFewChecks) {
    start("basic_auth_users:\n  prometheus: " + MonitoringTest::bcryptHash("right") + "\n");
    // 40 wrong passwords at once on one kept-alive connection: at most the budget's 2 checks
    // (and one more per half second that passes) answer 401, the rest 429 without a check.
    HttpProbe probe(port());
    int unauthorized = 0;
    int busy = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        probe.send("GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                   basicAuthorization("prometheus", "guess" + std::to_string(i)) + "\r\n\r\n");
        const auto reply = probe.readReply();
        ASSERT_TRUE(reply.has_value());
        unauthorized += reply->status == 401 ? 1 : 0;
        busy += reply->status == 429 ? 1 : 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Allowed 401s are the 2 checks at the start, 2 more for each whole half second... per second
    // counted as seconds * 2, plus 1 for rounding; a 1.2 s run allows 2 + 2 + 1 = 5.
    EXPECT_LE(unauthorized, 2 + static_cast<int>(seconds * 2) + 1) << seconds;
    // Every reply is 401 or 429, and none reached the handler.
    EXPECT_EQ(unauthorized + busy, 40);
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(WebListenerTest, RequestsBeyondTheRateLimitGet429) {
    // A burst of 5, then one more request for each second.
    start("rate_limit:\n  interval: 1s\n  burst: 5\n");
    HttpProbe probe(port());
    int served = 0;
    int limited = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        probe.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto reply = probe.readReply();
        ASSERT_TRUE(reply.has_value());
        served += reply->status == 200 ? 1 : 0;
        limited += reply->status == 429 ? 1 : 0;
        if (reply->status == 429) {
            // A 429 carries Retry-After 1 under the 1 s interval configured here.
            EXPECT_EQ(header(*reply, "retry-after"), "1");
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(served, 5);
    // At most the burst of 5, one per whole second elapsed and 1 for rounding; a 2.7 s run allows
    // 5 + 2 + 1 = 8.
    EXPECT_LE(served, 5 + static_cast<int>(seconds) + 1) << seconds;
    EXPECT_EQ(served + limited, 30);
    // Every 200 came from the handler and no 429 did.
    EXPECT_EQ(handled.load(), served);
}

TEST_F(WebListenerTest, AChangedFileIsReadAgainABrokenOneKeepsThePrevious) {
    start("");
    EXPECT_EQ(MonitoringTest::fetch(port(), "/metrics").status, 200);

    // Passwords are asked for from the next request on.
    const std::string hash = MonitoringTest::bcryptHash("pw");
    rewrite("basic_auth_users:\n  u: " + hash + "\n");
    // The rewrite is seen at the next request, without restarting the listener.
    EXPECT_EQ(MonitoringTest::fetch(port(), "/metrics").status, 401);

    // Broken edits: each is said in one line, and the passwords stay in force.
    const std::string broken[] = {"basic_auth_users: [\n", "basic_auth_users:\n  u: plain\n",
                                  "unknown: 1\n",
                                  "tls_server_config:\n  cert_file: /nonexistent\n  key_file: "
                                  "/nonexistent\n"};
    // Each text fails in a different way: YAML syntax, a plaintext password, an unknown key, and
    // TLS files that do not exist.
    for (const std::string& text : broken) {
        rewrite(text);
        EXPECT_EQ(MonitoringTest::fetch(port(), "/metrics").status, 401) << text;
    }
    const std::string lines = logBuffer.text();
    std::size_t count = 0;
    // Counts the log lines naming the file: one per broken edit, so 4. The count is taken before
    // the file is removed, so whatever the removal logs does not enter it.
    for (std::size_t at = lines.find("metrics web config " + path + ": "); at != std::string::npos;
         at = lines.find("metrics web config " + path + ": ", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 4u) << lines;
    EXPECT_NE(lines.find("; the previous configuration stays in force\n"), std::string::npos);

    // A removed file keeps the last configuration too.
    std::remove(path.c_str());
    EXPECT_EQ(MonitoringTest::fetch(port(), "/metrics").status, 401);

    // TLS comes with a good edit, for the next connections.
    rewrite(tlsSection());
    // The same port now speaks TLS; the handshake succeeding shows that the new section took
    // effect.
    const std::optional<TlsReply> tls = tlsGet(port(), certificates.caFile(), "/metrics");
    ASSERT_TRUE(tls.has_value());
    EXPECT_EQ(tls->status, 200u);
}

// ---- Places at the connection cap under hostile clients --------------------------------

TEST_F(WebListenerTest, KeptAliveHogsDoNotStarveAScrape) {
    start("");
    // 8 clients hold all 8 places, each sending a request every 4 s on its kept-alive
    // connection and reconnecting when it loses its place.
    std::atomic<bool> stop{false};
    std::vector<std::thread> hogs;
    for (int i = 0; i < 8; ++i) {
        hogs.emplace_back([this, &stop] {
            while (!stop) {
                try {
                    HttpProbe hog(port());
                    while (!stop) {
                        hog.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
                        // A failed read means this connection was closed, so the outer loop
                        // reconnects.
                        if (!hog.readReply()) {
                            break;
                        }
                        // The 4 s wait runs in 100 ms steps, so stop is noticed within 100 ms and
                        // the joins below stay quick.
                        for (int step = 0; step < 40 && !stop; ++step) {
                            std::this_thread::sleep_for(100ms);
                        }
                    }
                } catch (const std::exception&) {
                    // Connecting or sending threw; retry after 100 ms instead of spinning.
                    std::this_thread::sleep_for(100ms);
                }
            }
        });
    }
    // One second lets the hogs connect and take their places before the scrapes begin.
    std::this_thread::sleep_for(1s);
    for (int scrape = 0; scrape < 3; ++scrape) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(MonitoringTest::fetch(port(), "/metrics").status, 200);
        // Each scrape must get its reply within 5 s even though the hogs connected first.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    }
    stop = true;
    for (std::thread& hog : hogs) {
        hog.join();
    }
}

TEST_F(WebListenerTest, TricklingHeadsDoNotStarveAScrape) {
    ListenerLimits limits;
    limits.readDeadline = 60s;  // the trickle never runs into the deadline
    start("", limits);
    // 100 clients each send a byte of a request head now and then and never finish it.
    std::vector<std::unique_ptr<HttpProbe>> tricklers;
    // 100 connections, each holding a partial request head that is never finished.
    for (int i = 0; i < 100; ++i) {
        tricklers.push_back(std::make_unique<HttpProbe>(port()));
        tricklers.back()->send("G");
    }
    std::this_thread::sleep_for(500ms);
    for (int scrape = 0; scrape < 3; ++scrape) {
        // Each round adds a byte to every trickler, so all of them keep sending.
        for (auto& trickler : tricklers) {
            try {
                trickler->send("E");
            } catch (const std::exception&) {
                // Its place was given away: nothing to trickle on.
            }
        }
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(MonitoringTest::fetch(port(), "/metrics").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    }
    // Only the three scrapes reach the handler; no trickled head ever becomes a request.
    EXPECT_EQ(handled.load(), 3);
}

}  // namespace
