#include "pool/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>

#include "pool/http_parser.h"
#include "pool/http_request_writer.h"
#include "pool/proxy_tunnel.h"
#include "pool/tls_context.h"
#include "system/ipv4_resolver.h"
#include "system/run_with_timeout.h"
#include "system/tcp_connector.h"

namespace Tavrin {

namespace {

// Without the time-out wrapper these probes are the only guard against a peer gone silent.
void enableKeepAlive(System::TcpConnection& connection) {
    const int fd = connection.getSocket().native_handle();
    const int on = 1;
    const int idleSeconds = 15;
    const int intervalSeconds = 3;
    const int probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(idleSeconds));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(intervalSeconds));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
}

// "120 s" for whole seconds, "1500 ms" otherwise.
std::string durationText(std::chrono::milliseconds duration) {
    const int64_t milliseconds = duration.count();
    if (milliseconds % 1000 == 0) {
        return std::to_string(milliseconds / 1000) + " s";
    }
    return std::to_string(milliseconds) + " ms";
}

}  // namespace

HttpClient::HttpClient(System::Dispatcher& dispatcher, const std::string& host, uint16_t port)
    : dispatcher(dispatcher), host(host), port(port), useTls(false), verifyPeer(false) {}

HttpClient::HttpClient(System::Dispatcher& dispatcher, const std::string& host, uint16_t port,
                       const std::string& caFile, const std::string& privateKeyFile,
                       bool verifyPeer)
    : dispatcher(dispatcher),
      host(host),
      port(port),
      useTls(true),
      verifyPeer(verifyPeer),
      tlsContext(makeTlsClientContext(caFile, privateKeyFile, verifyPeer)) {}

HttpClient::~HttpClient() {
    if (connected) {
        disconnect();
    }
    // Whatever a failed connect left behind goes before the TLS context it may refer to.
    tlsStreambuf.reset();
    tcpStreambuf.reset();
}

void HttpClient::request(const HttpRequest& request, HttpResponse& response) {
    connectInStep();
    try {
        const HttpRequest complete = withHostHeader(request, host, port, useTls);
        if (useTimeout) {
            runTimed([&] { exchange(complete, response); });
        } else {
            exchange(complete, response);
        }
    } catch (...) {
        abandon();
        throw;
    }
    // The reply is used either way; but what follows it on the connection, or the rest of a
    // body left unread, would be taken for the start of the next reply.
    if (!response.isReadWhole() || inputWaiting()) {
        abandon();
    } else if (!response.keepsConnection()) {
        disconnect();
    }
}

void HttpClient::connectInStep() {
    // Bytes that arrive before a request is written answer no request of ours: the connection
    // is out of step, and the request goes on a new one. A server that does it again on the
    // new connection is not given a third.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connected) {
            connect();
        }
        if (!inputWaiting()) {
            return;
        }
        abandon();
    }
    throw std::runtime_error("HTTP server sent data before the request");
}

std::streambuf& HttpClient::streamBuffer() {
    if (tlsStreambuf) {
        return *tlsStreambuf;
    }
    return *tcpStreambuf;
}

bool HttpClient::inputWaiting() {
    return connected && streamBuffer().in_avail() > 0;
}

void HttpClient::exchange(const HttpRequest& request, HttpResponse& response) {
    std::iostream stream(&streamBuffer());
    writeRequest(stream, request);
    stream.flush();
    if (stream.fail()) {
        throw std::runtime_error("Failed to send request");
    }
    HttpParser parser;
    parser.setMaxSuccessBodyLength(maxSuccessBodyLength);
    parser.setMaxErrorBodyRead(maxErrorBodyRead);
    parser.receiveResponse(stream, response);
}

void HttpClient::runTimed(const std::function<void()>& work) {
    const System::ProgressBounds bounds{timeout, replyTimeout, floorBytes, floorWindow};
    // The kernel's byte counts see a reply move even while a TLS record is still incomplete.
    const System::TimeoutCause cause = System::runWithProgressTimeout(
        dispatcher, bounds, [this] { return connection.trafficBytes(); },
        [this] { connection.close(); }, work, [this] { return connection.receivedBytes(); });
    if (cause == System::TimeoutCause::silence) {
        throw std::runtime_error("HTTP request timed out waiting for a response");
    }
    if (cause == System::TimeoutCause::overall) {
        throw std::runtime_error("HTTP reply not complete after " + durationText(replyTimeout));
    }
    if (cause == System::TimeoutCause::belowFloor) {
        throw std::runtime_error("HTTP reply too slow: under " + std::to_string(floorBytes) +
                                 " bytes in " + durationText(floorWindow));
    }
}

void HttpClient::connect() {
    // A failed earlier attempt may have left a stream buffer or a socket behind.
    tlsStreambuf.reset();
    tcpStreambuf.reset();
    connection = System::TcpConnection();

    if (!proxy.enabled()) {
        connectTcp(resolve(host, ""), port, "");
    } else {
        // socks5 sends the address the rig resolved; socks5h and http leave the name to the
        // proxy, so nothing about the server is looked up here.
        std::optional<System::Ipv4Address> serverAddress;
        if (proxy.kind == ProxyKind::socks5) {
            serverAddress = resolve(host, "");
        }
        const std::string prefix = "proxy " + proxyLabel(proxy) + ": ";
        connectTcp(resolve(proxy.host, prefix), proxy.port, prefix);
        openTunnel(serverAddress);
    }
    enableKeepAlive(connection);

    if (!useTls) {
        tcpStreambuf = std::make_unique<System::TcpStreambuf>(connection);
    } else {
        bool timedOut = false;
        try {
            timedOut = runConnectStep([this] { connection.close(); },
                                      [this] {
                                          tlsStreambuf = std::make_unique<System::SslTcpStreambuf>(
                                              dispatcher, connection, *tlsContext, false, host,
                                              verifyPeer);
                                          tlsStreambuf->handshake();
                                      });
        } catch (const std::exception& error) {
            throw ConnectException(std::string("SSL connection failed: ") + error.what());
        }
        if (timedOut) {
            throw ConnectException(
                "SSL connection failed: SSL handshake failed: Connection timed out");
        }
    }
    connected = true;
}

System::Ipv4Address HttpClient::resolve(const std::string& name, const std::string& prefix) {
    System::DispatcherContext* self = dispatcher.currentContext();
    std::optional<System::Ipv4Address> address;
    bool timedOut = false;
    try {
        // A name server that never answers would hold the caller for the system resolver's own
        // time-outs, which can add up to minutes: the lookup gets the client's limit.
        timedOut = runConnectStep(
            [this, self] { dispatcher.interrupt(self); },
            [&] { address = System::Ipv4Resolver(dispatcher, nameLookups).resolve(name); });
    } catch (const std::exception& error) {
        throw ConnectException(prefix + error.what());
    }
    if (timedOut) {
        dispatcher.takeInterrupted();
        throw ConnectException(prefix + "name lookup of " + name + " timed out");
    }
    return *address;
}

void HttpClient::connectTcp(const System::Ipv4Address& address, uint16_t toPort,
                            const std::string& prefix) {
    System::DispatcherContext* self = dispatcher.currentContext();
    bool timedOut = false;
    try {
        // The system's own connect time-out is about two minutes; a dead route must not hold
        // the caller that long, so the connect gets the client's limit too.
        timedOut = runConnectStep(
            [this, self] { dispatcher.interrupt(self); },
            [&] { connection = System::TcpConnector(dispatcher).connect(address, toPort); });
    } catch (const std::exception& error) {
        throw ConnectException(prefix + error.what());
    }
    if (timedOut) {
        dispatcher.takeInterrupted();
        connection = System::TcpConnection();
        throw ConnectException(prefix + "Connect failed: Connection timed out");
    }
}

void HttpClient::openTunnel(const std::optional<System::Ipv4Address>& serverAddress) {
    bool timedOut = false;
    try {
        // A proxy that accepts the connection and never answers is given the same limit.
        timedOut =
            runConnectStep([this] { connection.close(); },
                           [&] { openProxyTunnel(connection, proxy, host, port, serverAddress); });
    } catch (const std::exception& error) {
        connection = System::TcpConnection();
        throw ConnectException(error.what());
    }
    if (timedOut) {
        connection = System::TcpConnection();
        throw ConnectException("proxy " + proxyLabel(proxy) + ": no reply within " +
                               durationText(timeout));
    }
}

bool HttpClient::runConnectStep(const std::function<void()>& onTimeout,
                                const std::function<void()>& work) {
    if (timeout <= std::chrono::milliseconds(0)) {
        work();
        return false;
    }
    return System::runWithTimeout(dispatcher, timeout, onTimeout, work);
}

void HttpClient::abandon() {
    if (tlsStreambuf) {
        tlsStreambuf->skipShutdownWait();
    }
    disconnect();
}

void HttpClient::disconnect() {
    tlsStreambuf.reset();  // sends the TLS close notification
    tcpStreambuf.reset();
    if (connection.hasSocket()) {
        try {
            connection.write(nullptr, 0);
        } catch (const std::exception&) {
        }
    }
    connection = System::TcpConnection();
    connected = false;
}

}  // namespace Tavrin
