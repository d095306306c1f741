#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "pool/http_connect_exception.h"
#include "pool/http_parser.h"
#include "pool/http_request.h"
#include "pool/http_response.h"
#include "pool/proxy_endpoint.h"
#include "system/dispatcher.h"
#include "system/ipv4_address.h"
#include "system/name_lookups.h"
#include "system/ssl_tcp_streambuf.h"
#include "system/tcp_connection.h"
#include "system/tcp_streambuf.h"

namespace Tavrin {

// A minimal blocking HTTP/1.1 client for one server over plain TCP or verified TLS: one
// kept-alive connection, opened lazily and reopened after any failure, one request at a time.
// Replies are matched to requests: a connection on which bytes wait before a request is
// written, or remain after a reply, is out of step and is closed (the reply is still used).
// Not thread-safe: it belongs to the thread that owns the dispatcher.
class HttpClient {
  public:
    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(120);
    static constexpr std::chrono::milliseconds kDefaultReplyTimeout = std::chrono::seconds(120);

    // Plain TCP client.
    HttpClient(System::Dispatcher& dispatcher, const std::string& host, uint16_t port);
    // TLS client; builds the TLS context at once (throws ConnectException), opens nothing.
    HttpClient(System::Dispatcher& dispatcher, const std::string& host, uint16_t port,
               const std::string& caFile, const std::string& privateKeyFile, bool verifyPeer);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Connects if needed, sends the request and reads the reply into `response`. Any failure
    // after connecting leaves the client disconnected; the next request connects afresh. The
    // connection is kept after the reply only when the reply allows it
    // (HttpResponse::keepsConnection) and nothing follows it.
    void request(const HttpRequest& request, HttpResponse& response);
    void disconnect();
    bool isConnected() const { return connected; }

    // With useTimeout set, an exchange (sending plus reading the reply) is given up when no
    // byte has moved on the connection, either way, for the timeout ("HTTP request timed out
    // waiting for a response"), or when it has taken the reply timeout in all, however steadily
    // the reply arrives ("HTTP reply not complete after ..."); 0 turns a bound off. The timeout
    // always bounds each step of opening a connection too (name lookup, TCP connect, a proxy's
    // reply and TLS handshake), unless it is 0 or less.
    void setTimeout(std::chrono::milliseconds value) { timeout = value; }
    void setReplyTimeout(std::chrono::milliseconds value) { replyTimeout = value; }
    void setUseTimeout(bool value) { useTimeout = value; }
    // With useTimeout set, a reply that has started to arrive and then brings fewer than `bytes`
    // in any `window` is given up as too slow ("HTTP reply slower than ..."); 0 turns it off.
    void setProgressFloor(uint64_t bytes, std::chrono::milliseconds window) {
        floorBytes = bytes;
        floorWindow = window;
    }
    // A 200 reply announcing a longer body is refused with SuccessBodyTooLarge before the body
    // is read (and the connection is dropped); other statuses keep the parser's general limit.
    void setMaxSuccessBodyLength(uint64_t value) { maxSuccessBodyLength = value; }
    // Of any other reply at most this many body bytes are read; the connection of a reply cut
    // there is dropped instead of drained.
    void setMaxErrorBodyRead(uint64_t value) { maxErrorBodyRead = value; }
    // Host-name lookups shared with other clients of the same server, so that their retries
    // join a lookup still running instead of starting another; by default the client's own.
    void shareNameLookups(std::shared_ptr<System::NameLookups> lookups) {
        nameLookups = std::move(lookups);
    }
    // Every connection is then opened through this proxy: the client connects to the proxy,
    // asks it for a tunnel to the server (within the same time limit per step: lookup, connect,
    // the proxy's reply) and speaks to the server through it as it would directly, TLS verified
    // against the server's name. Failures name the proxy ("proxy HOST:PORT: ...").
    void setProxy(ProxyEndpoint value) { proxy = std::move(value); }

  private:
    void connect();
    // Resolves `name` within the time limit; failures (and a time-out) throw ConnectException
    // with `prefix` before the message.
    System::Ipv4Address resolve(const std::string& name, const std::string& prefix);
    // Opens the TCP connection to address:port within the time limit.
    void connectTcp(const System::Ipv4Address& address, uint16_t port, const std::string& prefix);
    // Sets up the tunnel to the server through the proxy `connection` is connected to.
    void openTunnel(const std::optional<System::Ipv4Address>& serverAddress);
    // Runs one step of opening a connection; when the time limit passes first, calls
    // `onTimeout` (which must end the step's wait) and returns true.
    bool runConnectStep(const std::function<void()>& onTimeout, const std::function<void()>& work);
    // Connects if needed and makes sure no byte waits on the connection before the request.
    void connectInStep();
    void exchange(const HttpRequest& request, HttpResponse& response);
    void runTimed(const std::function<void()>& work);
    std::streambuf& streamBuffer();
    // Whether bytes that nobody asked for can be read from the connection without waiting.
    bool inputWaiting();
    // Drops a connection that is out of step: the peer may still be sending, so TLS does not
    // wait for its close notification.
    void abandon();

    System::Dispatcher& dispatcher;
    std::string host;
    uint16_t port;
    bool useTls;
    bool verifyPeer;
    std::unique_ptr<boost::asio::ssl::context> tlsContext;
    System::TcpConnection connection;
    std::unique_ptr<System::TcpStreambuf> tcpStreambuf;
    std::unique_ptr<System::SslTcpStreambuf> tlsStreambuf;
    bool connected = false;
    std::chrono::milliseconds timeout = kDefaultTimeout;
    std::chrono::milliseconds replyTimeout = kDefaultReplyTimeout;
    bool useTimeout = true;
    uint64_t floorBytes = 0;
    std::chrono::milliseconds floorWindow{0};
    uint64_t maxSuccessBodyLength = HttpParser::kMaxBodyLength;
    uint64_t maxErrorBodyRead = std::numeric_limits<uint64_t>::max();
    std::shared_ptr<System::NameLookups> nameLookups = std::make_shared<System::NameLookups>();
    ProxyEndpoint proxy;  // kind none: straight to the server
};

}  // namespace Tavrin
