// Pool connections through real proxies started by the tests on 127.0.0.1 (dante for SOCKS5,
// tinyproxy for HTTP CONNECT) to the pool simulator serving TLS, and through hand-made proxies
// that are down, silent, answer garbage or say more than their reply. Every failure must be a
// retryable transport failure whose text names the proxy and never holds the password.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "pool/pool_connection.h"
#include "tests/support/loopback_tcp_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/simulator_process.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::PoolConnection;
using Tavrin::PoolConnectionLimits;
using Tavrin::PoolTransportError;
using Tavrin::ProxyEndpoint;
using Tavrin::ProxyKind;
using TestSupport::ProxyProcess;

// Only a prefix for TestSupport::SystemAccount; the tests read the real user name back from
// account.name() and never use this constant as the user.
constexpr const char* kUserPrefix = "qorpx";
// The one password that both dante and tinyproxy are set up with, and that the account is created
// with, so a right login needs nothing else.
constexpr const char* kPassword = "Hunter2-proxy";

// Every request in this file sends this empty JSON object as its body.
const Common::JsonValue kEmpty(Common::JsonValue::OBJECT);

// Builds an endpoint on 127.0.0.1. hasCredentials follows the user alone, so proxyAt(kind, port)
// gives a proxy with no login, which the "none given" cases need.
ProxyEndpoint proxyAt(ProxyKind kind, uint16_t port, const std::string& user = "",
                      const std::string& password = "") {
    ProxyEndpoint proxy;
    proxy.kind = kind;
    proxy.host = "127.0.0.1";
    proxy.port = port;
    proxy.hasCredentials = !user.empty();
    proxy.user = user;
    proxy.password = password;
    return proxy;
}

// The 1 s silence bound is what the "no reply within 1 s" texts quote, and it keeps each case in
// the down/silent test under its 5 s limit.
PoolConnectionLimits shortLimits() {
    PoolConnectionLimits limits;
    limits.silenceTimeout = 1s;
    return limits;
}

// The text of the failure of one request; "(no error)" when it succeeded. Only a retryable
// failure counts.
std::string failureOf(PoolConnection& connection) {
    // A PoolTransportError gives its bare text, while any other std::exception gets the "not
    // retryable: " prefix. An expected text without that prefix can therefore only match a
    // retryable failure.
    try {
        connection.request("/stats", kEmpty);
    } catch (const PoolTransportError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("not retryable: ") + error.what();
    }
    return "(no error)";
}

std::string label(uint16_t port) {
    return "proxy 127.0.0.1:" + std::to_string(port) + ": ";
}

// A macro, not a function, because GTEST_SKIP must return from the test body itself;
// do/while(false) makes it a single statement that takes a semicolon.
#define SKIP_WITHOUT(kind)                                       \
    do {                                                         \
        const std::string why = ProxyProcess::unavailable(kind); \
        if (!why.empty()) {                                      \
            GTEST_SKIP() << why;                                 \
        }                                                        \
    } while (false)

// Each test gets fresh certificates and a simulator started from them. certificates is declared
// first so it is built before the simulator's initializer uses it.
class PoolConnectionProxy : public ::testing::Test {
  protected:
    TestSupport::TestCertificates certificates;
    TestSupport::SimulatorProcess simulator{certificates, {}};

    // TLS to "localhost" on the simulator's port, checked against the test CA; only the proxy and
    // the limits change between callers.
    PoolConnection through(const ProxyEndpoint& proxy,
                           PoolConnectionLimits limits = PoolConnectionLimits{}) {
        return PoolConnection(true, "localhost", simulator.port(), certificates.caFile(), limits,
                              nullptr, {}, proxy);
    }
};

TEST_F(PoolConnectionProxy, TlsToThePoolThroughEachProxyOnOneKeptConnection) {
    SKIP_WITHOUT(ProxyProcess::Kind::dante);
    SKIP_WITHOUT(ProxyProcess::Kind::tinyproxy);
    // Skips unless the effective user id is 0, because SystemAccount has to create a system
    // account for dante's login.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dante's user/password method needs a system account, made as root";
    }
    TestSupport::SystemAccount account(kUserPrefix, kPassword);
    const std::string user = account.name();
    // Four proxies: dante open and dante with login for SOCKS5, tinyproxy open and tinyproxy with
    // login for HTTP, each on its own port.
    ProxyProcess danteOpen(ProxyProcess::Kind::dante, {});
    ProxyProcess danteLogin(ProxyProcess::Kind::dante, {.user = user, .password = kPassword});
    ProxyProcess tinyOpen(ProxyProcess::Kind::tinyproxy, {.connectPorts = {simulator.port()}});
    ProxyProcess tinyLogin(
        ProxyProcess::Kind::tinyproxy,
        {.user = user, .password = kPassword, .connectPorts = {simulator.port()}});
    struct Case {
        const char* name;
        ProxyEndpoint proxy;
    };
    // socks5 and socks5h go to the same dante, so the two kinds are tried against one server.
    const Case cases[] = {
        {"socks5", proxyAt(ProxyKind::socks5, danteOpen.port())},
        {"socks5h", proxyAt(ProxyKind::socks5h, danteOpen.port())},
        {"socks5 user/password", proxyAt(ProxyKind::socks5, danteLogin.port(), user, kPassword)},
        {"socks5h user/password", proxyAt(ProxyKind::socks5h, danteLogin.port(), user, kPassword)},
        {"http", proxyAt(ProxyKind::http, tinyOpen.port())},
        {"http Basic", proxyAt(ProxyKind::http, tinyLogin.port(), user, kPassword)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolConnection connection = through(c.proxy);
        // The pool's own count of connections, read from the first reply.
        const int64_t first = connection.request("/stats", kEmpty)["connections"].getInteger();
        // Two more requests on the same connection, so `third` is the count seen by the third
        // request. If the tunnel had been reopened, it would be larger than `first`.
        const int64_t third = [&] {
            connection.request("/stats", kEmpty);
            return connection.request("/stats", kEmpty)["connections"].getInteger();
        }();
        // The pool saw one connection for the three requests: keep-alive holds in the tunnel.
        EXPECT_EQ(third, first);
        EXPECT_TRUE(connection.isConnected());
    }
}

TEST_F(PoolConnectionProxy, WrongOrMissingCredentialsNameTheProxyNotThePassword) {
    SKIP_WITHOUT(ProxyProcess::Kind::dante);
    SKIP_WITHOUT(ProxyProcess::Kind::tinyproxy);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dante's user/password method needs a system account, made as root";
    }
    TestSupport::SystemAccount account(kUserPrefix, kPassword);
    const std::string user = account.name();
    ProxyProcess dante(ProxyProcess::Kind::dante, {.user = user, .password = kPassword});
    ProxyProcess tiny(ProxyProcess::Kind::tinyproxy,
                      {.user = user, .password = kPassword, .connectPorts = {simulator.port()}});
    // A password no proxy knows. The check below makes sure it never shows up in the failure text.
    const std::string wrong = "Wrong-secret-9";
    struct Case {
        const char* name;
        ProxyEndpoint proxy;
        std::string failure;
    };
    // SOCKS5 reports the refused login as a status byte, while tinyproxy answers 401 for a wrong
    // login and 407 for none.
    const Case cases[] = {
        {"SOCKS5 wrong password", proxyAt(ProxyKind::socks5h, dante.port(), user, wrong),
         label(dante.port()) + "SOCKS5 user/password refused (status 1)"},
        {"SOCKS5 none given", proxyAt(ProxyKind::socks5h, dante.port()),
         label(dante.port()) + "SOCKS5 proxy requires authentication (no user and password given)"},
        {"HTTP wrong password", proxyAt(ProxyKind::http, tiny.port(), user, wrong),
         label(tiny.port()) + "401 Unauthorized"},
        {"HTTP none given", proxyAt(ProxyKind::http, tiny.port()),
         label(tiny.port()) + "407 Proxy Authentication Required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolConnection connection = through(c.proxy);
        const std::string failure = failureOf(connection);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(failure.find(wrong), std::string::npos);
        // A refused login leaves no connection open.
        EXPECT_FALSE(connection.isConnected());
    }
}

TEST_F(PoolConnectionProxy, RefusalsSayWhatTheProxySaid) {
    SKIP_WITHOUT(ProxyProcess::Kind::dante);
    SKIP_WITHOUT(ProxyProcess::Kind::tinyproxy);
    // A free loopback port with nothing listening, so the pool behind it is down.
    const uint16_t closed = TestSupport::unusedLoopbackPort();
    ProxyProcess dante(ProxyProcess::Kind::dante, {});
    ProxyProcess danteRefusing(ProxyProcess::Kind::dante, {.refuseAll = true});
    // tinyproxy is given only the closed port. The case aimed at the simulator's port therefore
    // expects 403, and the case aimed at the closed port expects a reply starting with 5.
    ProxyProcess tiny(ProxyProcess::Kind::tinyproxy, {.connectPorts = {closed}});
    struct Case {
        const char* name;
        ProxyEndpoint proxy;
        uint16_t poolPort;
        std::string failure;  // its start
    };
    const Case cases[] = {
        {"SOCKS5 pool down", proxyAt(ProxyKind::socks5, dante.port()), closed,
         label(dante.port()) + "SOCKS5 reply 5 (connection refused by the destination)"},
        {"SOCKS5 ruleset", proxyAt(ProxyKind::socks5h, danteRefusing.port()), simulator.port(),
         label(danteRefusing.port()) + "SOCKS5 reply 2 (connection not allowed by ruleset)"},
        {"HTTP port not allowed", proxyAt(ProxyKind::http, tiny.port()), simulator.port(),
         label(tiny.port()) + "403 "},
        {"HTTP pool down", proxyAt(ProxyKind::http, tiny.port()), closed, label(tiny.port()) + "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built here instead of through `through()` because the pool port changes per case; the
        // default limits apply.
        PoolConnection connection(true, "localhost", c.poolPort, certificates.caFile(), {}, nullptr,
                                  {}, c.proxy);
        const std::string failure = failureOf(connection);
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << failure;
    }
}

TEST_F(PoolConnectionProxy, DownSilentGarbageOrOverTalkativeProxiesAreTransportFailures) {
    using Socket = boost::asio::ip::tcp::socket;
    TestSupport::LoopbackTcpServer silent(
        [](Socket& socket) { TestSupport::LoopbackTcpServer::readToEnd(socket); });
    TestSupport::LoopbackTcpServer garbage([](Socket& socket) {
        boost::system::error_code ignored;
        boost::asio::write(socket, boost::asio::buffer(std::string("SSH-2.0-OpenSSH\r\n")),
                           ignored);
        TestSupport::LoopbackTcpServer::readToEnd(socket);
    });
    // A SOCKS5 proxy that answers the greeting and the request at once, and adds bytes of its
    // own after the reply.
    TestSupport::LoopbackTcpServer talkative([](Socket& socket) {
        std::array<char, 64> request{};
        boost::system::error_code ignored;
        socket.read_some(boost::asio::buffer(request), ignored);
        // Answers the greeting without waiting for anything beyond what the first read_some
        // returned.
        boost::asio::write(socket, boost::asio::buffer(std::string("\x05\x00", 2)), ignored);
        socket.read_some(boost::asio::buffer(request), ignored);
        const std::string reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38HTTP/1.1 200 OK\r\n", 27);
        boost::asio::write(socket, boost::asio::buffer(reply), ignored);
        TestSupport::LoopbackTcpServer::readToEnd(socket);
    });
    // Nothing listens here, so the connect to the proxy itself is refused.
    const uint16_t down = TestSupport::unusedLoopbackPort();
    struct Case {
        const char* name;
        ProxyEndpoint proxy;
        std::string failure;
    };
    // The SOCKS5 cases expect the same "no reply" and garbage handling as HTTP, each reported
    // under the proxy's label.
    const Case cases[] = {
        {"down", proxyAt(ProxyKind::socks5h, down),
         label(down) + "Connect failed: Connection refused"},
        {"silent SOCKS5", proxyAt(ProxyKind::socks5h, silent.port()),
         label(silent.port()) + "no reply within 1 s"},
        {"silent HTTP", proxyAt(ProxyKind::http, silent.port()),
         label(silent.port()) + "no reply within 1 s"},
        {"garbage to SOCKS5", proxyAt(ProxyKind::socks5, garbage.port()),
         label(garbage.port()) + "not a SOCKS5 proxy (version byte 83)"},
        {"garbage to HTTP", proxyAt(ProxyKind::http, garbage.port()),
         label(garbage.port()) + "not an HTTP reply: \"SSH-\""},
        {"bytes beyond the reply", proxyAt(ProxyKind::socks5h, talkative.port()),
         label(talkative.port()) + "sent more than its reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With shortLimits, the silent cases end after about 1 s.
        PoolConnection connection = through(c.proxy, shortLimits());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failureOf(connection), c.failure);
        // Any case waiting past the 1 s bound would break this.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(connection.isConnected());
    }
    // Nothing the proxies said reached the pool: it never heard of these connections.
    EXPECT_EQ(simulator.stats()["connections"].getInteger(), 1);
}

TEST_F(PoolConnectionProxy, ADeadlineCutsAWaitOnASilentProxy) {
    TestSupport::LoopbackTcpServer silent([](boost::asio::ip::tcp::socket& socket) {
        TestSupport::LoopbackTcpServer::readToEnd(socket);
    });
    // The same silent server stands in for both a SOCKS5 and an HTTP proxy, since it never says
    // anything either way.
    for (const ProxyKind kind : {ProxyKind::socks5h, ProxyKind::http}) {
        PoolConnection connection = through(proxyAt(kind, silent.port()));
        // Stopped already, with 300 ms of grace left for the request.
        Common::StopSource runStop;
        // Stop is requested before the request starts, so the request runs only on its 300 ms of
        // grace.
        runStop.requestStop();
        const auto start = std::chrono::steady_clock::now();
        try {
            // Default limits here, so the only early end is the stop deadline. The expected text
            // is kRequestCancelledMessage, not a silence failure.
            connection.request("/stats", kEmpty, Tavrin::RequestStop{runStop.token(), 300ms});
            ADD_FAILURE() << "a silent proxy answered";
        } catch (const PoolTransportError& error) {
            EXPECT_STREQ(error.what(), Tavrin::kRequestCancelledMessage);
        }
        // Far below the 15 s silence bound: the stop deadline ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

TEST_F(PoolConnectionProxy, Socks5hLeavesThePoolNameToTheProxy) {
    SKIP_WITHOUT(ProxyProcess::Kind::dante);
    if (!ProxyProcess::canOverrideHosts()) {
        GTEST_SKIP() << "giving the proxy a name of its own needs root and mount namespaces";
    }
    // A pool whose name only the proxy's /etc/hosts knows, with a certificate for that name.
    const std::string name = "wrong-name.test";
    // A simulator that presents the certificate made for the wrong-name server, so TLS succeeds
    // only if the client asks for `name`.
    TestSupport::SimulatorProcess named(
        certificates, {"--cert", certificates.wrongNameServer().certificateFile, "--key",
                       certificates.wrongNameServer().privateKeyFile});
    // Only this dante resolves `name`, through the extra hosts line.
    ProxyProcess dante(ProxyProcess::Kind::dante, {.extraHosts = "127.0.0.1 " + name});
    PoolConnectionLimits limits;
    // 5 s, to leave room for dante's own lookup and the TLS handshake.
    limits.silenceTimeout = 5s;
    // socks5h sends the name to dante, which resolves it with its extra hosts line.
    PoolConnection remote(true, name, named.port(), certificates.caFile(), limits, nullptr, {},
                          proxyAt(ProxyKind::socks5h, dante.port()));
    // Any reply proves the name was resolved at the proxy and the certificate matched it.
    EXPECT_GE(remote.request("/stats", kEmpty)["connections"].getInteger(), 1);

    // socks5 resolves the name on the rig, which does not know it.
    PoolConnection local(true, name, named.port(), certificates.caFile(), limits, nullptr, {},
                         proxyAt(ProxyKind::socks5, dante.port()));
    // With socks5, the client resolves the name itself, and the failure text names the unresolved
    // name.
    EXPECT_NE(failureOf(local).find("name " + name), std::string::npos);
}

}  // namespace
