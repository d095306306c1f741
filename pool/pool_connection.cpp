#include "pool/pool_connection.h"

#include <cctype>
#include <chrono>
#include <exception>

#include "common/steady_clock.h"
#include "pool/http_client.h"
#include "pool/http_parser.h"
#include "pool/packed_work.h"
#include "pool/printable_excerpt.h"
#include "system/dispatcher.h"
#include "system/interrupted_exception.h"
#include "system/name_lookups.h"
#include "system/spawn_group.h"
#include "system/timer.h"

namespace Tavrin {

namespace {

// Successful replies larger than this are refused, on top of the client's own limits.
constexpr std::size_t kMaxReplyBody = 4194304;
// Error bodies up to this size are searched for an "error" text.
constexpr std::size_t kMaxErrorBody = 1023;
constexpr std::size_t kMaxErrorText = 220;
// Of an error reply no more than this is read: enough to tell whether its body is small enough
// to search, while a pool that sends megabytes of error page costs no memory (the connection is
// dropped instead of drained).
constexpr uint64_t kErrorBodyRead = 4096;
// How much of a header value an error line quotes.
constexpr std::size_t kQuotedValueLength = 40;

// How often a request that a stop can cut looks at it.
constexpr auto kDeadlinePoll = std::chrono::milliseconds(50);
// Longer "Retry-After" texts are not taken as a number of seconds.
constexpr std::size_t kMaxRetryAfterDigits = 9;

// A 200 "/share" reply over the body bound: the pool may have taken the shares, but no answer
// can be read, so the batch is sent again like after a reply cut short, never counted refused.
[[noreturn]] void throwShareReplyTooLarge() {
    throw PoolTransportError("pool HTTP 200 reply to /share is too large to read (over " +
                                 std::to_string(kMaxReplyBody) + " bytes)",
                             -1, 200);
}

// A client failure as the pool layer reports it: a work reply announced over the body bound is
// fatal, every other transport failure is retryable.
[[noreturn]] void rethrowClientFailure(std::exception_ptr failure, const std::string& path) {
    try {
        std::rethrow_exception(failure);
    } catch (const SuccessBodyTooLarge&) {
        if (path == "/share") {
            throwShareReplyTooLarge();
        }
        throw std::runtime_error("oversized pool response");
    } catch (const std::exception& error) {
        throw PoolTransportError(error.what());
    }
}

// "Retry-After" in whole seconds, as milliseconds; -1 when absent or in another form (a date).
int64_t retryAfterMs(const std::string& value) {
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && (value[first] == ' ' || value[first] == '\t')) {
        ++first;
    }
    while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t')) {
        --last;
    }
    if (first == last || last - first > kMaxRetryAfterDigits) {
        return -1;
    }
    int64_t seconds = 0;
    for (std::size_t i = first; i < last; ++i) {
        if (std::isdigit(static_cast<unsigned char>(value[i])) == 0) {
            return -1;
        }
        seconds = seconds * 10 + (value[i] - '0');
    }
    return seconds * 1000;
}

// "pool HTTP <status>" plus, when the body is a small JSON object with an "error" text, a
// space and that text cut to 220 bytes with anything unprintable made a space.
std::string statusMessage(int32_t status, const std::string& body) {
    std::string message = "pool HTTP " + std::to_string(status);
    if (body.size() > kMaxErrorBody) {
        return message;
    }
    try {
        const Common::JsonValue reply = Common::JsonValue::fromString(body);
        std::string text = reply["error"].getString().substr(0, kMaxErrorText);
        for (char& c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 32 || byte > 126) {
                c = ' ';
            }
        }
        message += " " + text;
    } catch (const std::exception&) {
        // An error body we cannot read leaves the bare status.
    }
    return message;
}

std::string lowercaseTrimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    std::string result = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

// What a reply other than 200 means to the miner. Other successes and redirects carry no result
// it can use: a pool that sends them is failing, and the request is retried like any transport
// fault. The rest keep the mapping by status.
[[noreturn]] void throwStatusError(const HttpResponse& response) {
    const int32_t status = response.getStatus();
    const std::string code = std::to_string(status);
    if (status == 204) {
        throw PoolTransportError("pool HTTP 204 reply has no body", -1, status);
    }
    if (status >= 200 && status <= 299) {
        throw PoolTransportError("pool HTTP " + code + " reply is not 200 OK", -1, status);
    }
    if (status >= 300 && status <= 399) {
        throw PoolTransportError("pool HTTP " + code + " redirect not followed", -1, status);
    }
    const std::string message = statusMessage(status, response.getBody());
    if (status == 429 || status == 503) {
        throw PoolTransportError(message, retryAfterMs(response.getHeader("retry-after")), status);
    }
    if (status == 408 || status >= 500) {
        throw PoolTransportError(message, -1, status);
    }
    throw std::runtime_error(message);
}

// A 200 reply whose body the miner cannot take as it is; retryable, like a reply cut short.
void checkSuccessFraming(const HttpResponse& response) {
    if (!response.isReadWhole()) {
        if (!response.hasHeader("content-length")) {
            throw PoolTransportError("pool reply without Content-Length");
        }
        throw PoolTransportError(
            "pool reply with an invalid Content-Length: " +
            printableExcerpt(response.getHeader("content-length"), kQuotedValueLength));
    }
    const std::string encoding = response.getHeader("content-encoding");
    const std::string coding = lowercaseTrimmed(encoding);
    if (!coding.empty() && coding != "identity") {
        throw PoolTransportError("compressed replies are not supported (Content-Encoding: " +
                                 printableExcerpt(encoding, kQuotedValueLength) + ")");
    }
}

}  // namespace

PoolConnection::PoolConnection(bool useTls, std::string hostName, uint16_t port, std::string caFile,
                               PoolConnectionLimits connectionLimits,
                               std::shared_ptr<System::NameLookups> nameLookups,
                               PoolRequestObserver requestObserver, ProxyEndpoint proxy)
    : limits(connectionLimits),
      host(std::move(hostName)),
      observer(std::move(requestObserver)),
      poolName(poolAddressLabel(host, port)),
      dispatcher(std::make_unique<System::Dispatcher>()) {
    if (useTls) {
        client = std::make_unique<HttpClient>(*dispatcher, host, port, caFile, std::string(), true);
    } else {
        client = std::make_unique<HttpClient>(*dispatcher, host, port);
    }
    client->setTimeout(limits.silenceTimeout);
    client->setReplyTimeout(limits.replyTimeout);
    client->setProgressFloor(limits.progressFloorBytes, limits.progressFloorWindow);
    // A pool that keeps the connection open but never answers would otherwise hold the
    // calling thread for good; TCP keep-alive only notices a peer that is gone.
    client->setUseTimeout(limits.silenceTimeout.count() > 0 || limits.replyTimeout.count() > 0);
    // An oversized success is refused from its Content-Length, before its body is read.
    client->setMaxSuccessBodyLength(kMaxReplyBody);
    client->setMaxErrorBodyRead(kErrorBodyRead);
    if (nameLookups) {
        client->shareNameLookups(std::move(nameLookups));
    }
    if (proxy.enabled()) {
        client->setProxy(std::move(proxy));
    }
}

PoolConnection::~PoolConnection() {
    client.reset();  // disconnects while the dispatcher still exists
    dispatcher.reset();
}

bool PoolConnection::isConnected() const {
    return client->isConnected();
}

void PoolConnection::exchange(const HttpRequest& httpRequest, HttpResponse& response,
                              const RequestStop& stop, const RequestCut& cut) {
    if (!stop.token.stopPossible() && !cut) {
        try {
            client->request(httpRequest, response);
        } catch (...) {
            rethrowClientFailure(std::current_exception(), httpRequest.getUrl());
        }
        return;
    }
    if (stop.passed()) {
        client->disconnect();
        throw PoolTransportError(kRequestCancelledMessage);
    }
    if (cut && cut()) {
        client->disconnect();
        throw PoolTransportError(kRequestCutMessage);
    }

    // A watcher on the same dispatcher looks at the stop and the cut while the request
    // runs; when either says so, interrupting the requesting context closes the socket it
    // waits on.
    System::DispatcherContext* requester = dispatcher->currentContext();
    const char* cancelled = nullptr;
    std::exception_ptr failure;
    {
        System::SpawnGroup watcher(*dispatcher);
        watcher.spawn([this, &stop, &cut, requester, &cancelled] {
            try {
                for (;;) {
                    if (stop.passed()) {
                        cancelled = kRequestCancelledMessage;
                        break;
                    }
                    if (cut && cut()) {
                        cancelled = kRequestCutMessage;
                        break;
                    }
                    System::Timer(*dispatcher).sleep(kDeadlinePoll);
                }
            } catch (const System::InterruptedException&) {
                return;  // the request ended first
            }
            dispatcher->interrupt(requester);
        });
        try {
            client->request(httpRequest, response);
        } catch (...) {
            failure = std::current_exception();
        }
        watcher.interrupt();
        watcher.wait();
    }
    // An interruption that came between two waits must not fail the next request.
    dispatcher->takeInterrupted();
    if (cancelled != nullptr) {
        client->disconnect();
        throw PoolTransportError(cancelled);
    }
    if (failure) {
        rethrowClientFailure(failure, httpRequest.getUrl());
    }
}

Common::JsonValue PoolConnection::request(const std::string& path, const Common::JsonValue& body,
                                          const RequestStop& stop, const RequestCut& cut) {
    if (!observer) {
        return requestUnobserved(path, body, stop, cut);
    }
    const Common::SteadyTime start = Common::steadyNow();
    auto report = [&](PoolRequestOutcome outcome, const char* error) {
        observer(PoolRequestReport{poolName, path, outcome, Common::steadyNow() - start, error});
    };
    try {
        Common::JsonValue reply = requestUnobserved(path, body, stop, cut);
        report(PoolRequestOutcome::ok, "");
        return reply;
    } catch (const PoolTransportError& error) {
        report(error.httpStatus != 0 ? PoolRequestOutcome::httpError
                                     : PoolRequestOutcome::transportError,
               error.what());
        throw;
    } catch (const std::exception& error) {
        report(PoolRequestOutcome::fatal, error.what());
        throw;
    }
}

Common::JsonValue PoolConnection::requestUnobserved(const std::string& path,
                                                    const Common::JsonValue& body,
                                                    const RequestStop& stop,
                                                    const RequestCut& cut) {
    const Common::SteadyTime start = Common::steadyNow();
    if (client->isConnected() &&
        (start - lastResponseAt > limits.maxIdle || start - connectedAt > limits.maxAge ||
         requestCount >= limits.maxRequests)) {
        client->disconnect();
    }
    if (!client->isConnected()) {
        requestCount = 0;
        connectedAt = start;
    }

    HttpRequest httpRequest("POST", path);
    httpRequest.addHeader("Content-Type", "application/json");
    httpRequest.addHeader("Connection", "keep-alive");
    httpRequest.setBody(body.toString());

    HttpResponse response;
    exchange(httpRequest, response, stop, cut);
    ++requestCount;
    lastResponseAt = Common::steadyNow();

    // The client has already closed the connection if the reply did not keep it.
    if (response.getStatus() != 200) {
        throwStatusError(response);
    }
    if (response.getBody().size() > kMaxReplyBody) {
        if (path == "/share") {
            throwShareReplyTooLarge();
        }
        throw std::runtime_error("oversized pool response");
    }
    checkSuccessFraming(response);
    const Common::SteadyTime httpDone = Common::steadyNow();
    const bool work = path == "/work";
    Common::JsonValue result;
    if (work && response.getHeader("content-type") == kPackedWorkContentType) {
        result = unpackWorkEnvelope(response.getBody());
    } else {
        try {
            result = Common::JsonValue::fromString(response.getBody());
        } catch (const std::exception& error) {
            throw PoolTransportError("pool HTTP 200 reply to " + path +
                                     " is not JSON: " + error.what());
        }
    }
    if (work && !result.isObject()) {
        throw std::runtime_error("pool reply is not a JSON object");
    }
    if (work) {
        result.set("http_ms", Common::JsonValue(Common::millisecondsOf(httpDone - start)));
        result.set("json_ms",
                   Common::JsonValue(Common::millisecondsOf(Common::steadyNow() - httpDone)));
    }
    return result;
}

ConnectionFactory makeConnectionFactory(const PoolEndpoint& endpoint, PoolConnectionLimits limits,
                                        PoolRequestObserver observer) {
    // Every thread that talks to the pool retries through its own connections: with one set of
    // lookups for them all, a dead name server leaves at most one lookup thread behind.
    auto nameLookups = std::make_shared<System::NameLookups>();
    return [endpoint, limits, nameLookups, observer] {
        return std::make_unique<PoolConnection>(endpoint.useTls, endpoint.host, endpoint.port,
                                                endpoint.caFile, limits, nameLookups, observer,
                                                endpoint.proxy);
    };
}

}  // namespace Tavrin
