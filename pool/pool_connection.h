#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/json_value.h"
#include "common/run_stop.h"
#include "common/steady_clock.h"
#include "pool/pool_endpoint.h"
#include "pool/pool_request_report.h"

namespace System {
class Dispatcher;
class NameLookups;
}  // namespace System

namespace Tavrin {

class HttpClient;
class HttpRequest;
class HttpResponse;

// A pool failure that the caller may retry with a fresh attempt (transport faults, HTTP 408,
// 429 and 5xx). Every other pool failure is a plain std::runtime_error. retryAfterMs is the
// wait a 429 or 503 reply asked for in its "Retry-After" header (whole seconds), -1 when none.
// httpStatus is the pool's status when the pool answered with one, 0 for a transport fault.
struct PoolTransportError : std::runtime_error {
    explicit PoolTransportError(const std::string& message, int64_t retryAfterMs = -1,
                                int32_t httpStatus = 0)
        : std::runtime_error(message), retryAfterMs(retryAfterMs), httpStatus(httpStatus) {}
    int64_t retryAfterMs = -1;
    int32_t httpStatus = 0;
};

// When a request is abandoned: `grace` after its run's stop, on the stop's clock (no grace: at
// the stop itself). A default one never cuts.
struct RequestStop {
    Common::StopToken token;
    Common::SteadyClock::duration grace{};

    bool passed() const { return token.cutPassed(grace); }
};

// The PoolTransportError text of a request abandoned at its stop.
inline constexpr const char* kRequestCancelledMessage = "request cancelled at the stop deadline";

// Asked while a request runs (about every 50 ms, on the requesting thread): true abandons it,
// because its answer is of no use to the caller any more. Empty: never.
using RequestCut = std::function<bool()>;
// The PoolTransportError text of a request abandoned by its cut.
inline constexpr const char* kRequestCutMessage = "request abandoned: no longer needed";

// When a kept-alive connection is replaced, and how long one request may wait for its reply.
struct PoolConnectionLimits {
    std::chrono::nanoseconds maxIdle = std::chrono::seconds(8);  // not reused when idle longer
    std::chrono::nanoseconds maxAge = std::chrono::seconds(30);  // no new request once older
    uint32_t maxRequests = 128;  // exchanges carried by one connection
    // A pool that keeps the connection open and never answers must not hold the caller forever:
    // a request is given up when no byte has moved on its connection for this long (the reply
    // not coming, or the request not going out), and a connection not opened within it.
    std::chrono::milliseconds silenceTimeout = std::chrono::seconds(15);
    // A reply that keeps arriving, however slowly, is given up after this long in all; a large
    // presigned batch on a slow link needs well over the silence bound (0: no bound).
    std::chrono::milliseconds replyTimeout = std::chrono::seconds(120);
    // A reply that has started to arrive must keep at least this pace, averaged over the
    // window: a pool trickling its reply is as unusable as a silent one. 1 KiB/s over 15 s
    // still lets a 1.7 MB batch through a 100 kB/s link (0: no floor).
    std::uint64_t progressFloorBytes = 15 * 1024;
    std::chrono::milliseconds progressFloorWindow = std::chrono::seconds(15);
};

// One kept-alive HTTP(S) connection to the pool: posts a JSON body to a path and returns the
// checked JSON reply (packed work envelopes unpacked, "/work" replies stamped with "http_ms"
// and "json_ms"). Only the first few KiB of an error reply's body are read, and a reply the
// miner cannot read (not JSON, no Content-Length, compressed, a redirect, a 2xx other than 200)
// is a retryable PoolTransportError naming what was wrong. Not thread-safe: each thread makes
// its own through the connection factory.
class PoolConnection {
  public:
    // `nameLookups`, when given, is shared with the other connections to the same pool, so that
    // their retries join a name lookup still running instead of starting another. `observer`,
    // when given, hears of every request once it has ended. With a `proxy`, every connection
    // goes through it, and its failures are transport failures like the pool's own.
    PoolConnection(bool useTls, std::string host, uint16_t port, std::string caFile,
                   PoolConnectionLimits limits = {},
                   std::shared_ptr<System::NameLookups> nameLookups = nullptr,
                   PoolRequestObserver observer = {}, ProxyEndpoint proxy = {});
    ~PoolConnection();
    PoolConnection(const PoolConnection&) = delete;
    PoolConnection& operator=(const PoolConnection&) = delete;

    // Throws PoolTransportError (retryable) or std::runtime_error. A request is not started once
    // its `stop` has passed, and one in progress (name lookup, connect, TLS handshake, send or
    // reply) is cut within about 50 ms of it; both throw PoolTransportError
    // with kRequestCancelledMessage and leave the connection closed. A `cut` that says so ends
    // the request the same way, with kRequestCutMessage.
    Common::JsonValue request(const std::string& path, const Common::JsonValue& body,
                              const RequestStop& stop = {}, const RequestCut& cut = {});

    bool isConnected() const;

  private:
    Common::JsonValue requestUnobserved(const std::string& path, const Common::JsonValue& body,
                                        const RequestStop& stop, const RequestCut& cut);
    void exchange(const HttpRequest& httpRequest, HttpResponse& response, const RequestStop& stop,
                  const RequestCut& cut);

    PoolConnectionLimits limits;
    std::string host;
    PoolRequestObserver observer;
    std::string poolName;                            // "HOST:PORT" in the observer's reports
    std::unique_ptr<System::Dispatcher> dispatcher;  // made first, destroyed last
    std::unique_ptr<HttpClient> client;
    Common::SteadyTime lastResponseAt{};
    Common::SteadyTime connectedAt{};
    uint32_t requestCount = 0;
};

// Makes a fresh, not yet connected PoolConnection per call; copyable. The connections it makes
// (and its copies make) share their name lookups.
using ConnectionFactory = std::function<std::unique_ptr<PoolConnection>()>;

ConnectionFactory makeConnectionFactory(const PoolEndpoint& endpoint,
                                        PoolConnectionLimits limits = {},
                                        PoolRequestObserver observer = {});

}  // namespace Tavrin
