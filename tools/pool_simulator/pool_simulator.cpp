/*
 * Runs a loopback HTTP or HTTPS test pool: an accept thread starts one thread per connection, and
 * each thread reads requests with Beast, turns each into an Answer and writes it. POST /work and
 * /share go to a SimulatedPool unless the FaultPlan hands out a fault for that path; the fault
 * then delays, reshapes, truncates, withholds or replaces the reply. POST /control (loopback only)
 * queues or clears faults, changes settings, rotates seeds or releases held requests, and /stats
 * reports the pool's counters plus the simulator's own. Sessions record their socket and a done
 * flag under sessionsMutex, so the accept loop can reap finished threads and stop() can shut every
 * socket down and join every thread.
 */
#include "tools/pool_simulator/pool_simulator.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <stdexcept>

#include "common/steady_clock.h"
#include "common/thread_annotations.h"
#include "pool/http_reason_phrase.h"

using Common::JsonValue;

namespace PoolSimulation {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One byte more than the miner accepts for a successful reply.
constexpr std::size_t kOversizedBody = 4194305;
// A request body over this limit makes the read fail, which ends the session.
constexpr std::size_t kRequestBodyLimit = 64 * 1024 * 1024;

// What to do with one request.
struct Answer {
    // Reply writes the full answer; each other kind ends the connection, either without writing or
    // after writing only part of a reply.
    enum class Kind { Reply, DropBefore, DropDuring, Hold, CutHead };
    Kind kind = Kind::Reply;
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::string connection = "keep-alive";
    bool omitContentLength = false;
    bool closeAfter = false;
    std::string retryAfter;    // a Retry-After header when not empty
    std::string interim;       // an interim reply sent before this one
    int64_t cutAt = -1;        // CutHead: bytes of the head sent; -1 = half
    int64_t pieceBytes = 0;    // when set, the reply goes out in pieces this large...
    int64_t pieceDelayMs = 0;  // ...each one after this pause
};

// Any field not set here keeps its Answer default: a Reply with a JSON content type, keep-alive,
// no extra headers.
Answer jsonAnswer(int status, const JsonValue& body) {
    Answer answer;
    answer.status = status;
    answer.body = body.toString();
    return answer;
}

Answer errorAnswer(int status, const std::string& text) {
    JsonValue body(JsonValue::OBJECT);
    body.set("error", JsonValue(text));
    return jsonAnswer(status, body);
}

// {"error": text, "pad": "ppp..."} of exactly padBytes bytes, or the bare error body when even
// an empty pad would make it longer.
Answer paddedErrorAnswer(int status, const std::string& text, int64_t padBytes) {
    // The bare error answer is built first and returned unchanged when padding is off or padBytes
    // is smaller than the body with an empty pad.
    Answer answer = errorAnswer(status, text);
    JsonValue body(JsonValue::OBJECT);
    body.set("error", JsonValue(text));
    body.set("pad", JsonValue(std::string()));
    const std::string empty = body.toString();
    // If the body with an empty pad is E bytes and padBytes is P with P >= E, then P - E 'p' bytes
    // are inserted, so the result is exactly P bytes long; P = E leaves the pad empty.
    if (padBytes <= 0 || static_cast<uint64_t>(padBytes) < empty.size()) {
        return answer;
    }
    // The pad is the last member: its text goes between the final two quote-and-brace bytes.
    answer.body = empty.substr(0, empty.size() - 2) +
                  std::string(static_cast<std::size_t>(padBytes) - empty.size(), 'p') + "\"}";
    return answer;
}

// Copies only status, content type and body; connection handling keeps the Answer defaults.
Answer fromPool(const PoolReply& reply) {
    Answer answer;
    answer.status = reply.status;
    answer.contentType = reply.contentType;
    answer.body = reply.body;
    return answer;
}

// Builds the status line and the optional headers and ends with the blank line. The Content-Length
// written is whatever the caller passes, which DropDuring makes larger than the body it sends.
std::string responseHead(const Answer& answer, std::size_t contentLength) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                       Tavrin::httpReasonPhrase(answer.status) + "\r\n";
    if (!answer.connection.empty()) {
        head += "Connection: " + answer.connection + "\r\n";
    }
    if (!answer.omitContentLength) {
        head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    }
    if (!answer.retryAfter.empty()) {
        head += "Retry-After: " + answer.retryAfter + "\r\n";
    }
    head += "Content-Type: " + answer.contentType + "\r\n\r\n";
    return head;
}

}  // namespace

// Holds all server state behind the public class, so the accept thread and session threads share
// it through `this`.
struct PoolSimulator::Impl {
    // One connection's thread and what the others need to know of it; kept in `sessions`, so
    // read and written only under sessionsMutex.
    struct Session {
        // Joined either by the reaper once `done` is set, or by stop().
        std::thread thread;
        // Cleared before the socket is closed, so stop() never shuts down a descriptor number that
        // may already belong to another file.
        int fd = -1;  // -1 once the session has closed its socket
        // Set last in serve, after the socket is closed, so a reaped thread is already finishing.
        bool done = false;
    };

    // `pool` is built from the `options` member, which is declared and therefore initialized
    // first; reordering the two members would hand the pool a moved-from settings object.
    explicit Impl(PoolSimulatorOptions opts)
        : options(std::move(opts)), pool(options.settings, options.verifierThreads) {}

    PoolSimulatorOptions options;
    SimulatedPool pool;
    FaultPlan faults;
    asio::io_context io;
    // Tied to `io`, which is declared above it and so exists first.
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    std::thread acceptThread;
    // Checked by the accept loop, every session loop, hold and pause, so that each of them ends
    // once stop() begins.
    std::atomic<bool> stopping{false};
    // A held request remembers the value it saw when the hold began; any increment releases every
    // hold begun before it.
    std::atomic<uint64_t> releaseGeneration{0};

    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> faultsApplied{0};
    std::atomic<uint64_t> heldRequests{0};
    std::atomic<uint64_t> controlRequests{0};
    std::atomic<uint64_t> tlsHandshakeFailures{0};

    // Mutable so that the const stats() can lock it.
    mutable Common::Mutex headMutex;
    // Lines of the last "/work" or "/share" request head.
    JsonValue lastRequestHead GUARDED_BY(headMutex);

    Common::Mutex sessionsMutex;
    std::map<uint64_t, Session> sessions GUARDED_BY(sessionsMutex);
    // Session ids only increase and are never reused, so a finished session's id cannot match a
    // newer one.
    uint64_t nextSession GUARDED_BY(sessionsMutex) = 0;

    void acceptLoop();
    void reapFinishedSessions();
    void serve(uint64_t id, tcp::socket socket);
    // Runs `change` on session `id` under sessionsMutex; nothing when stop() has taken it.
    template <typename Change>
    void updateSession(uint64_t id, Change change);
    template <typename Stream>
    void exchange(Stream& stream, tcp::socket& socket, bool fromLoopback);
    Answer handle(const http::request<http::string_body>& request, bool fromLoopback);
    Answer poolRequest(const std::string& path, const std::string& body);
    void hold(tcp::socket& socket);
    void pause(int64_t milliseconds);
    void control(const JsonValue& request);
    JsonValue stats() const;
};

PoolSimulator::PoolSimulator(PoolSimulatorOptions options) {
    // Only the loopback address is accepted; anything else throws before any socket is opened.
    if (options.bindAddress != "127.0.0.1") {
        throw std::invalid_argument("the pool simulator only listens on 127.0.0.1");
    }
    // The same checks as a settings change, so that a bad job shape is refused up front.
    applySettings(options.settings, settingsToJson(options.settings));
    // Options are moved into Impl; from here on they are read only through impl->options.
    impl = std::make_unique<Impl>(std::move(options));
    const PoolSimulatorOptions& opts = impl->options;
    // TLS is used when PEM text or a certificate file is given; PEM text takes precedence over the
    // files.
    const bool wantTls = !opts.certificatePem.empty() || !opts.certificateFile.empty();
    if (wantTls) {
        try {
            impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            if (!opts.certificatePem.empty()) {
                impl->tls->use_certificate_chain(asio::buffer(opts.certificatePem));
                impl->tls->use_private_key(asio::buffer(opts.privateKeyPem),
                                           asio::ssl::context::pem);
            } else {
                impl->tls->use_certificate_chain_file(opts.certificateFile);
                impl->tls->use_private_key_file(opts.privateKeyFile, asio::ssl::context::pem);
            }
        } catch (const std::exception& error) {
            throw std::runtime_error(std::string("pool simulator TLS set-up failed: ") +
                                     error.what());
        }
    }
    try {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(opts.bindAddress), opts.port);
        impl->acceptor.open(endpoint.protocol());
        // SO_REUSEADDR lets a restarted simulator bind the same port while earlier connections are
        // still in TIME_WAIT.
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl->acceptor.bind(endpoint);
        impl->acceptor.listen();
        // Records the port actually bound, which is the system-chosen one when options.port is 0.
        boundPort = impl->acceptor.local_endpoint().port();
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("pool simulator cannot listen: ") + error.what());
    }
    // The accept thread starts only after listen has succeeded, so a constructor that throws
    // leaves no thread running.
    impl->acceptThread = std::thread([this] { impl->acceptLoop(); });
}

// Safe to call after an explicit stop(), since stop() returns at once the second time.
PoolSimulator::~PoolSimulator() {
    stop();
}

bool PoolSimulator::usesTls() const {
    return impl->tls != nullptr;
}

void PoolSimulator::control(const JsonValue& request) {
    impl->control(request);
}

void PoolSimulator::addFault(const JsonValue& description) {
    impl->faults.add(parseFault(description));
}

JsonValue PoolSimulator::stats() const {
    return impl->stats();
}

void PoolSimulator::stop() {
    // Makes stop() idempotent: only the first caller does the shutdown, and later calls return
    // immediately.
    if (impl->stopping.exchange(true)) {
        return;
    }
    // Shutting the listening socket down makes the blocked accept return.
    ::shutdown(impl->acceptor.native_handle(), SHUT_RDWR);
    // The accept thread is joined before the acceptor is closed, so the socket is never closed
    // while accept is still using it.
    impl->acceptThread.join();
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);

    // Sessions are swapped out under the lock and joined outside it. Session threads take
    // sessionsMutex in updateSession, so joining while holding the lock would deadlock; after the
    // swap their updates find nothing.
    std::map<uint64_t, Impl::Session> remaining;
    {
        Common::MutexLock lock(impl->sessionsMutex);
        for (auto& [id, session] : impl->sessions) {
            // Shutting a session socket down wakes any blocking read or write in that thread; fd
            // -1 means the session has already closed its own socket.
            if (session.fd >= 0) {
                ::shutdown(session.fd, SHUT_RDWR);
            }
        }
        remaining.swap(impl->sessions);
    }
    for (auto& [id, session] : remaining) {
        session.thread.join();
    }
}

void PoolSimulator::Impl::acceptLoop() {
    // Each pass accepts one connection and hands it to a new session thread.
    while (!stopping) {
        tcp::socket socket(io);
        boost::system::error_code error;
        acceptor.accept(socket, error);
        // Checked before the error: the shutdown in stop() makes accept fail, and this ends the
        // loop instead of retrying.
        if (stopping) {
            break;
        }
        if (error) {
            // Any other accept failure is retried after a 10 ms pause, so the loop does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ++connections;
        // Turns off Nagle; failure to set it is ignored and the connection is still served.
        socket.set_option(tcp::no_delay(true), error);
        // Finished sessions are removed before a new one is added, so the map holds only live and
        // recently ended sessions.
        reapFinishedSessions();
        Common::MutexLock lock(sessionsMutex);
        const uint64_t id = nextSession++;
        Session& session = sessions[id];
        // The descriptor is recorded under the lock before the thread starts, so stop() can always
        // reach this socket.
        session.fd = socket.native_handle();
        // The socket is moved into the thread; the map entry already exists, so serve's later
        // updateSession calls find it unless stop() has taken the map.
        session.thread =
            std::thread([this, id, s = std::move(socket)]() mutable { serve(id, std::move(s)); });
    }
}

void PoolSimulator::Impl::reapFinishedSessions() {
    std::vector<std::thread> finished;
    {
        Common::MutexLock lock(sessionsMutex);
        for (auto it = sessions.begin(); it != sessions.end();) {
            // `done` is the last thing serve sets, so these threads have nothing left but to
            // return and their joins are short.
            if (it->second.done) {
                finished.push_back(std::move(it->second.thread));
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
}

template <typename Change>
void PoolSimulator::Impl::updateSession(uint64_t id, Change change) {
    Common::MutexLock lock(sessionsMutex);
    const auto session = sessions.find(id);
    if (session != sessions.end()) {
        change(session->second);
    }
}

void PoolSimulator::Impl::serve(uint64_t id, tcp::socket socket) {
    boost::system::error_code error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    // A failed remote_endpoint lookup counts as not loopback, which closes /control to that
    // connection.
    const bool fromLoopback = !error && remote.address().is_loopback();
    try {
        if (tls) {
            // The TLS stream wraps the socket by reference; exchange gets both so that hold can
            // poll the raw descriptor.
            asio::ssl::stream<tcp::socket&> stream(socket, *tls);
            stream.handshake(asio::ssl::stream_base::server, error);
            if (error) {
                // A failed handshake is counted and the session ends without reading any request.
                ++tlsHandshakeFailures;
            } else {
                exchange(stream, socket, fromLoopback);
            }
        } else {
            exchange(socket, socket, fromLoopback);
        }
    } catch (const std::exception&) {
        // A broken connection only ends this session.
    }
    // The order matters: fd is cleared before close so stop() will not shut down a closed
    // descriptor, and done is set after close so the reaper joins only threads finished with the
    // socket.
    updateSession(id, [](Session& session) { session.fd = -1; });
    socket.close(error);
    updateSession(id, [](Session& session) { session.done = true; });
}

template <typename Stream>
void PoolSimulator::Impl::exchange(Stream& stream, tcp::socket& socket, bool fromLoopback) {
    // The buffer outlives each request, so bytes of a pipelined next request read along with the
    // current one are kept.
    beast::flat_buffer buffer;
    while (!stopping) {
        // A parser handles a single message, so each request gets a fresh one with the body limit
        // applied.
        http::request_parser<http::string_body> parser;
        parser.body_limit(kRequestBodyLimit);
        boost::system::error_code error;
        http::read(stream, buffer, parser, error);
        // Any read error, including the client closing the connection, ends the session.
        if (error) {
            return;
        }
        ++requests;
        const Answer answer = handle(parser.get(), fromLoopback);
        switch (answer.kind) {
            case Answer::Kind::DropBefore:
                return;
            case Answer::Kind::Hold:
                hold(socket);
                return;
            case Answer::Kind::DropDuring: {
                // Content-Length claims four times the body but only the body is sent before
                // closing, so the client sees the connection end mid-body; a 20-byte body is
                // announced as 80.
                const std::string head = responseHead(answer, answer.body.size() * 4);
                asio::write(stream, asio::buffer(head + answer.body), error);
                return;
            }
            case Answer::Kind::CutHead: {
                const std::string head = responseHead(answer, answer.body.size());
                // -1 sends half of the head, and larger values are capped at the head's size; a
                // 100-byte head with cutAt -1 sends 50 bytes.
                const std::size_t cut =
                    answer.cutAt < 0
                        ? head.size() / 2
                        : std::min(head.size(), static_cast<std::size_t>(answer.cutAt));
                asio::write(stream, asio::buffer(head.substr(0, cut)), error);
                return;
            }
            case Answer::Kind::Reply:
                break;
        }
        // One write for head and body: two small writes would wait on delayed ACKs.
        const std::string reply =
            answer.interim + responseHead(answer, answer.body.size()) + answer.body;
        if (answer.pieceBytes > 0) {
            const std::size_t piece = static_cast<std::size_t>(answer.pieceBytes);
            // Pauses before every piece, the first one included, and stops on a write error or on
            // stop; a 100-byte reply in 16-byte pieces takes 7 writes, the last of 4 bytes.
            for (std::size_t at = 0; at < reply.size() && !error && !stopping; at += piece) {
                pause(answer.pieceDelayMs);
                asio::write(stream, asio::buffer(reply.substr(at, piece)), error);
            }
        } else {
            asio::write(stream, asio::buffer(reply), error);
        }
        // closeAfter ends the loop, and serve then closes the socket.
        if (error || answer.closeAfter) {
            return;
        }
    }
}

Answer PoolSimulator::Impl::handle(const http::request<http::string_body>& request,
                                   bool fromLoopback) {
    const std::string target(request.target());
    const bool post = request.method() == http::verb::post;
    // Statistics answer both GET and POST and carry no loopback check.
    if (target == "/stats" && (post || request.method() == http::verb::get)) {
        return jsonAnswer(200, stats());
    }
    if (target == "/control" && post) {
        if (!fromLoopback) {
            // Controls from a non-loopback peer are refused with 403 and are not counted.
            return errorAnswer(403, "control only from loopback");
        }
        ++controlRequests;
        try {
            control(JsonValue::fromString(request.body()));
        } catch (const std::exception& error) {
            // control parses everything before it changes anything, so a 400 reply means nothing
            // was applied.
            return errorAnswer(400, error.what());
        }
        JsonValue ok(JsonValue::OBJECT);
        ok.set("ok", JsonValue(true));
        return jsonAnswer(200, ok);
    }
    // Only POST requests to these paths reach the pool; every other method or path falls through
    // to 404.
    if (post && (target == "/work" || target == "/share")) {
        // Kept as a list of lines so that the statistics stay on one line.
        JsonValue head(JsonValue::ARRAY);
        // Beast stores the version as major * 10 + minor, so 11 becomes "HTTP/1.1".
        head.pushBack(JsonValue(std::string(request.method_string()) + " " + target + " HTTP/" +
                                std::to_string(request.version() / 10) + "." +
                                std::to_string(request.version() % 10)));
        for (const auto& field : request) {
            head.pushBack(
                JsonValue(std::string(field.name_string()) + ": " + std::string(field.value())));
        }
        {
            Common::MutexLock lock(headMutex);
            lastRequestHead = std::move(head);
        }
        // The head is recorded before the fault lookup, so dropped and held requests also show up
        // in the statistics.
        return poolRequest(target, request.body());
    }
    return errorAnswer(404, "not found");
}

Answer PoolSimulator::Impl::poolRequest(const std::string& path, const std::string& body) {
    // Taking the fault consumes one of its uses even when the reply is later cut short.
    const std::optional<Fault> fault = faults.take(path);
    if (fault) {
        ++faultsApplied;
    }
    // A body that is not JSON is reported to the pool as unanswered and gets the pool's
    // malformed-body reply; otherwise the path selects work or share.
    const auto normal = [&](bool wrongProtocol, bool stale) {
        JsonValue parsed;
        try {
            parsed = JsonValue::fromString(body);
        } catch (const std::exception& error) {
            pool.noteUnanswered(path, body);
            return fromPool(pool.malformedBody(std::string("body is not JSON: ") + error.what()));
        }
        // The wrongProtocol flag reaches only /work, and the stale flag reaches only /share.
        return fromPool(path == "/work" ? pool.work(parsed, wrongProtocol)
                                        : pool.share(parsed, stale));
    };
    if (!fault) {
        return normal(false, false);
    }
    Answer answer;
    switch (fault->kind) {
        // The pause ends early if stop() begins, and the normal answer is then still built.
        case Fault::Kind::Delay:
            pause(fault->delayMs);
            return normal(false, false);
        case Fault::Kind::WrongProtocol:
            return normal(true, false);
        case Fault::Kind::Stale:
            return normal(false, true);
        case Fault::Kind::Close:
            answer = normal(false, false);
            answer.connection = "close";
            answer.closeAfter = true;
            return answer;
        case Fault::Kind::NoKeepAlive:
            answer = normal(false, false);
            answer.connection.clear();
            return answer;
        case Fault::Kind::Slow:
            answer = normal(false, false);
            answer.pieceBytes = fault->pieceBytes;
            answer.pieceDelayMs = fault->delayMs;
            return answer;
        case Fault::Kind::Interim:
            answer = normal(false, false);
            // Status 100 gets the reason "Continue" and any other 1xx gets "Interim"; the interim
            // reply ends at its blank line and has no body.
            answer.interim = "HTTP/1.1 " + std::to_string(fault->status) + " " +
                             (fault->status == 100 ? "Continue" : "Interim") + "\r\n\r\n";
            return answer;
        default:
            break;
    }
    // None of the kinds below asks the pool for an answer, so the pool is told that this request
    // went unanswered.
    pool.noteUnanswered(path, body);
    switch (fault->kind) {
        case Fault::Kind::DropBefore:
            answer.kind = Answer::Kind::DropBefore;
            break;
        case Fault::Kind::DropDuring:
            answer.kind = Answer::Kind::DropDuring;
            // A truncated JSON prefix; exchange announces a longer Content-Length than this and
            // then closes.
            answer.body = R"({"protocol":"qor-cut)";
            break;
        case Fault::Kind::Hold:
            answer.kind = Answer::Kind::Hold;
            ++heldRequests;
            break;
        case Fault::Kind::Status:
            answer = paddedErrorAnswer(fault->status, fault->error, fault->padBytes);
            answer.retryAfter = fault->retryAfter;
            break;
        case Fault::Kind::CutHead:
            answer.kind = Answer::Kind::CutHead;
            answer.cutAt = fault->cutAt;
            // Used only to compute Content-Length, since CutHead never sends the body.
            answer.body = "{}";
            break;
        case Fault::Kind::MalformedJson:
            answer.body = R"({"protocol":"qor-)";
            break;
        case Fault::Kind::Oversized:
            // The 8-byte prefix, kOversizedBody - 10 padding bytes and the 2-byte suffix add up to
            // exactly kOversizedBody bytes.
            answer.body = R"({"pad":")" + std::string(kOversizedBody - 10, 'x') + R"("})";
            break;
        case Fault::Kind::Raw:
            answer.status = fault->status;
            answer.contentType = fault->contentType;
            answer.body = fault->body;
            answer.connection = fault->connection;
            answer.omitContentLength = fault->omitContentLength;
            // The connection is closed afterwards only when the given header value is exactly
            // "close".
            answer.closeAfter = fault->connection == "close";
            answer.retryAfter = fault->retryAfter;
            break;
        default:
            break;
    }
    return answer;
}

void PoolSimulator::Impl::hold(tcp::socket& socket) {
    // Snapshot of the release counter: a release_held control increments it and ends this hold.
    const uint64_t generation = releaseGeneration;
    const int fd = socket.native_handle();
    while (!stopping && releaseGeneration == generation) {
        // The 50 ms poll timeout means stopping and releases are noticed within about that time;
        // POLLRDHUP reports a peer that has shut down its side.
        pollfd watch{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&watch, 1, 50) > 0) {
            if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                return;  // the client gave up
            }
            char byte;
            // Peeking leaves the data in place. A return of 0 means the client closed; any bytes
            // present, such as a pipelined request, are left unread.
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                return;
            }
            // Unread data keeps poll returning at once, so this sleep stops the loop from
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void PoolSimulator::Impl::pause(int64_t milliseconds) {
    // Sleeps in 5 ms steps so that stop() cuts long delays short; zero or negative values return
    // at once.
    const auto until = Common::steadyNow() + std::chrono::milliseconds(milliseconds);
    while (!stopping && Common::steadyNow() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PoolSimulator::Impl::control(const JsonValue& request) {
    // A bare fault description is the short form of {"faults":[...]}.
    if (request.contains("fault")) {
        faults.add(parseFault(request));
        return;
    }
    // Unknown members are refused before anything else is read.
    for (const auto& [member, value] : request.getObject()) {
        if (member != "faults" && member != "clear_faults" && member != "settings" &&
            member != "new_seed" && member != "release_held") {
            throw std::runtime_error("unknown control member " + member);
        }
    }
    // Everything is parsed before anything changes, so a bad request changes nothing.
    std::vector<Fault> parsed;
    if (request.contains("faults")) {
        for (const JsonValue& description : request["faults"].getArray()) {
            parsed.push_back(parseFault(description));
        }
    }
    // The flags are read before any change, so a non-boolean value throws while nothing has been
    // applied yet.
    const bool clear = request.contains("clear_faults") && request["clear_faults"].getBool();
    const bool newSeed = request.contains("new_seed") && request["new_seed"].getBool();
    const bool release = request.contains("release_held") && request["release_held"].getBool();
    // The settings change runs before the clear, the seed rotation and the fault additions, so if
    // it throws none of those take effect.
    if (request.contains("settings")) {
        pool.changeSettings(request["settings"]);
    }
    // Clearing comes before adding, so one request can replace the whole fault queue.
    if (clear) {
        faults.clear();
    }
    if (newSeed) {
        pool.rotateSeeds();
    }
    if (release) {
        ++releaseGeneration;
    }
    for (Fault& fault : parsed) {
        faults.add(std::move(fault));
    }
}

JsonValue PoolSimulator::Impl::stats() const {
    // Starts from the pool's own statistics and adds the simulator's counters to the same object.
    JsonValue result = pool.stats();
    const auto number = [](uint64_t value) { return JsonValue(static_cast<int64_t>(value)); };
    result.set("connections", number(connections));
    result.set("control_requests", number(controlRequests));
    result.set("faults_applied", number(faultsApplied));
    result.set("faults_pending", number(faults.pending()));
    result.set("held_requests", number(heldRequests));
    {
        Common::MutexLock lock(headMutex);
        // Copied under headMutex, since request threads replace it concurrently.
        result.set("last_request_head", lastRequestHead);
    }
    result.set("requests", number(requests));
    result.set("tls_handshake_failures", number(tlsHandshakeFailures));
    return result;
}

}  // namespace PoolSimulation
