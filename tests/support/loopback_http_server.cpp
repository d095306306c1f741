#include "tests/support/loopback_http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/steady_clock.h"
#include "pool/http_reason_phrase.h"

namespace TestSupport {

using boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

namespace {

// The request line is split on whitespace, so its trailing CR never reaches the target. Header
// lines lose their CR and the spaces after the colon. Lines without a colon, such as the final
// blank one, are skipped, and a repeated header name keeps its last value.
ReceivedRequest parseHead(const std::string& head) {
    ReceivedRequest request;
    request.head = head;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream requestLine(line);
    requestLine >> request.method >> request.target;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[line.substr(0, colon)] = value;
    }
    return request;
}

// Header names are stored as sent, so they are compared in lower case here. A request without
// Content-Length has an empty body.
std::size_t declaredLength(const ReceivedRequest& request) {
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (lower == "content-length") {
            return std::stoul(value);
        }
    }
    return 0;
}

}  // namespace

class LoopbackHttpServer::Impl {
  public:
    Impl(RequestHandler handler, ServerOptions options);
    ~Impl();

    // Set once in the constructor before the accept thread starts; `accepted` is atomic so that it
    // can be read without the mutex.
    std::uint16_t port = 0;
    std::atomic<std::size_t> accepted{0};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ReceivedRequest> log;  // guarded by mutex, as are the members below
    // `active` counts handler calls in progress for one target, and `peak` is the largest `active`
    // seen.
    struct Activity {
        std::size_t active = 0;
        std::size_t peak = 0;
    };
    std::map<std::string, Activity> activity;
    // `held` counts connections currently inside holdOpen; `heldClosed` counts the held
    // connections that the client ended.
    std::size_t held = 0;
    std::size_t heldClosed = 0;

  private:
    // One connection's thread; `fd` is -1 once the thread has closed its socket, so that the
    // destructor never shuts down a descriptor number that has been reused.
    struct Connection {
        std::thread thread;
        int fd = -1;
        // Set by the connection thread under the mutex after its socket is closed; joinFinished
        // looks for it.
        bool done = false;
    };

    void acceptLoop();
    void joinFinished();
    void serve(Connection& connection, tcp::socket socket);
    template <typename Stream>
    void converse(Stream& stream);
    template <typename Stream>
    bool readRequest(Stream& stream, boost::asio::streambuf& buffer, ReceivedRequest& request);
    ServerReply answer(ReceivedRequest& request);
    template <typename Stream>
    void holdOpen(Stream& stream);
    template <typename Stream>
    void trickle(Stream& stream, const ServerReply& reply, boost::system::error_code& error);
    // The client closed (or failed): a TLS server answers its close notification, unless told
    // to play a peer that has gone silent.
    template <typename Stream>
    void clientLeft(Stream& stream);
    void waitForStop();

    RequestHandler handler;
    ServerOptions options;
    boost::asio::io_context io;  // only for the sockets' sake: every operation blocks
    tcp::acceptor acceptor{io};
    std::optional<boost::asio::ssl::context> tlsContext;
    std::atomic<bool> stopping{false};
    // A list keeps each Connection at a fixed address while others are added or spliced away,
    // because the threads hold references to their own element.
    std::list<Connection> connections;  // guarded by mutex
    std::thread acceptThread;
};

LoopbackHttpServer::Impl::Impl(RequestHandler handler, ServerOptions options)
    : handler(std::move(handler)), options(std::move(options)) {
    if (this->options.tls) {
        tlsContext.emplace(boost::asio::ssl::context::tls_server);
        tlsContext->use_certificate_chain_file(this->options.tls->certificateFile);
        tlsContext->use_private_key_file(this->options.tls->privateKeyFile,
                                         boost::asio::ssl::context::pem);
    }
    // Port 0 lets the kernel pick a free port, which is read back below.
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Accepting is polled, so a connection that goes away between the poll and the accept
    // costs one turn instead of a blocked acceptor.
    acceptor.non_blocking(true);
    port = acceptor.local_endpoint().port();
    acceptThread = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::Impl::~Impl() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Setting the flag under the mutex means that waitForStop, which checks it under the same
        // mutex, cannot miss the notification.
        stopping = true;
    }
    changed.notify_all();
    // The accept loop sees the flag within one 20 ms poll. Joining it first means the list below
    // no longer grows or shrinks.
    acceptThread.join();
    {
        // Blocked reads return at once; the threads then close their sockets.
        std::lock_guard<std::mutex> lock(mutex);
        for (Connection& connection : connections) {
            if (connection.fd >= 0) {
                ::shutdown(connection.fd, SHUT_RDWR);
            }
        }
    }
    for (Connection& connection : connections) {
        connection.thread.join();
    }
}

void LoopbackHttpServer::Impl::acceptLoop() {
    while (!stopping) {
        pollfd waiting{acceptor.native_handle(), POLLIN, 0};
        // A timeout or poll error loops back to check `stopping` again.
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        boost::system::error_code error;
        tcp::socket socket(io);
        acceptor.accept(socket, error);
        if (error) {
            continue;
        }
        ++accepted;
        // Only this thread removes list elements, so finished ones are let go before a new one is
        // added.
        joinFinished();
        std::lock_guard<std::mutex> lock(mutex);
        Connection& connection = connections.emplace_back();
        // The descriptor is recorded under the lock before the socket moves into the thread, so
        // serve cannot clear it before it is set.
        connection.fd = socket.native_handle();
        connection.thread = std::thread([this, &connection, socket = std::move(socket)]() mutable {
            serve(connection, std::move(socket));
        });
    }
}

// Long runs open many connections: the threads of those that ended are let go as new ones come.
void LoopbackHttpServer::Impl::joinFinished() {
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            // `next` is taken first, because after the splice `it` walks the `finished` list.
            const auto next = std::next(it);
            if (it->done) {
                finished.splice(finished.end(), connections, it);
            }
            it = next;
        }
    }
    // The joins happen outside the lock so that other threads do not wait on the mutex meanwhile.
    for (Connection& connection : finished) {
        connection.thread.join();
    }
}

void LoopbackHttpServer::Impl::serve(Connection& connection, tcp::socket socket) {
    std::optional<TlsStream> tls;
    if (tlsContext) {
        tls.emplace(std::move(socket), *tlsContext);
        boost::system::error_code error;
        // After a failed handshake nothing is read, but the socket is still closed below.
        tls->handshake(boost::asio::ssl::stream_base::server, error);
        if (!error) {
            converse(*tls);
        }
    } else {
        converse(socket);
    }
    std::lock_guard<std::mutex> lock(mutex);
    boost::system::error_code ignored;
    (tls ? tls->next_layer() : socket).close(ignored);
    connection.fd = -1;
    connection.done = true;
}

template <typename Stream>
void LoopbackHttpServer::Impl::converse(Stream& stream) {
    boost::asio::streambuf buffer;
    for (;;) {
        ReceivedRequest request;
        if (!readRequest(stream, buffer, request)) {
            clientLeft(stream);
            return;
        }
        const ServerReply reply = answer(request);
        // A dropped request closes the connection without writing anything.
        if (reply.drop) {
            return;
        }
        if (reply.hold) {
            holdOpen(stream);
            return;
        }
        boost::system::error_code error;
        if (reply.trickle.count() > 0) {
            trickle(stream, reply, error);
        } else {
            boost::asio::write(stream, boost::asio::buffer(reply.bytes), error);
        }
        if (error || reply.closeAfter) {
            return;
        }
    }
}

template <typename Stream>
bool LoopbackHttpServer::Impl::readRequest(Stream& stream, boost::asio::streambuf& buffer,
                                           ReceivedRequest& request) {
    boost::system::error_code error;
    // read_until may read past the head; `headSize` counts up to and including the blank line, and
    // any bytes after it stay in `buffer`.
    const std::size_t headSize = boost::asio::read_until(stream, buffer, "\r\n\r\n", error);
    if (error || stopping) {
        return false;
    }
    const auto begin = boost::asio::buffers_begin(buffer.data());
    request = parseHead(std::string(begin, begin + static_cast<std::ptrdiff_t>(headSize)));
    buffer.consume(headSize);
    const std::size_t length = declaredLength(request);
    // Body bytes that are already buffered count toward the body. For example, with Content-Length
    // 10 and 4 bytes buffered, exactly 6 more are read. Bytes past the body stay buffered for the
    // next request.
    if (buffer.size() < length) {
        boost::asio::read(stream, buffer, boost::asio::transfer_exactly(length - buffer.size()),
                          error);
        if (error || stopping) {
            return false;
        }
    }
    const auto body = boost::asio::buffers_begin(buffer.data());
    request.body.assign(body, body + static_cast<std::ptrdiff_t>(length));
    buffer.consume(length);
    return true;
}

ServerReply LoopbackHttpServer::Impl::answer(ReceivedRequest& request) {
    // Stamped before it is logged, so every recorded request carries its arrival time.
    request.receivedAt =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Common::steadyNow().time_since_epoch())
            .count();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (options.recordRequests) {
            log.push_back(request);
        }
        Activity& target = activity[request.target];
        // The increment happens before the comparison: a second overlapping request makes `active`
        // 2 and raises `peak` to 2.
        target.peak = std::max(target.peak, ++target.active);
    }
    changed.notify_all();
    ServerReply reply;
    try {
        reply = handler(request);
    } catch (...) {
        reply = ServerReply{};
        reply.drop = true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    --activity[request.target].active;
    return reply;
}

template <typename Stream>
void LoopbackHttpServer::Impl::trickle(Stream& stream, const ServerReply& reply,
                                       boost::system::error_code& error) {
    // The head, including its blank line, goes out in one write. Without a blank line `head` is 0
    // and every byte is trickled. Each later byte waits one `trickle` interval, and stopping
    // aborts the write.
    const std::size_t headEnd = reply.bytes.find("\r\n\r\n");
    const std::size_t head = headEnd == std::string::npos ? 0 : headEnd + 4;
    boost::asio::write(stream, boost::asio::buffer(reply.bytes.data(), head), error);
    for (std::size_t at = head; at < reply.bytes.size() && !error; ++at) {
        std::this_thread::sleep_for(reply.trickle);
        if (stopping) {
            error = boost::asio::error::operation_aborted;
            return;
        }
        boost::asio::write(stream, boost::asio::buffer(reply.bytes.data() + at, 1), error);
    }
}

template <typename Stream>
void LoopbackHttpServer::Impl::holdOpen(Stream& stream) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++held;
    }
    changed.notify_all();
    char ignored[4096];
    boost::system::error_code error;
    while (!error) {
        // Incoming data is discarded until a read fails, either because the client closed or
        // because the destructor shut the socket down.
        stream.read_some(boost::asio::buffer(ignored), error);
    }
    // The server's own end makes reads fail too; only the client's counts as its close.
    const bool closedByClient = !stopping;
    {
        std::lock_guard<std::mutex> lock(mutex);
        --held;
        if (closedByClient) {
            ++heldClosed;
        }
    }
    changed.notify_all();
    if (closedByClient) {
        clientLeft(stream);
    }
}

template <typename Stream>
void LoopbackHttpServer::Impl::clientLeft(Stream& stream) {
    // Plain TCP needs nothing more here; serve closes the socket.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        if (stopping) {
            return;
        }
        if (options.ignoreCloseNotify) {
            waitForStop();  // the socket stays open until the server ends
            return;
        }
        boost::system::error_code ignored;
        stream.shutdown(ignored);
    }
}

void LoopbackHttpServer::Impl::waitForStop() {
    std::unique_lock<std::mutex> lock(mutex);
    // Woken by the destructor's notify_all once `stopping` is set.
    changed.wait(lock, [this] { return stopping.load(); });
}

LoopbackHttpServer::LoopbackHttpServer(RequestHandler handler, ServerOptions options)
    : impl(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

std::uint16_t LoopbackHttpServer::port() const {
    return impl->port;
}

std::size_t LoopbackHttpServer::acceptedConnections() const {
    return impl->accepted;
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->log;
}

bool LoopbackHttpServer::waitForRequests(const std::string& target, std::size_t count,
                                         int timeoutMs) const {
    std::unique_lock<std::mutex> lock(impl->mutex);
    // Only recorded requests count: without `recordRequests` the log stays empty, and any positive
    // `count` times out.
    return impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<std::size_t>(std::count_if(impl->log.begin(), impl->log.end(),
                                                      [&](const ReceivedRequest& request) {
                                                          return request.target == target;
                                                      })) >= count;
    });
}

std::size_t LoopbackHttpServer::peakConcurrent(const std::string& target) const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    const auto found = impl->activity.find(target);
    // A target that was never requested reports 0.
    return found == impl->activity.end() ? 0 : found->second.peak;
}

std::size_t LoopbackHttpServer::heldOpen() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->held;
}

std::size_t LoopbackHttpServer::heldClosedByClient() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->heldClosed;
}

std::string LoopbackHttpServer::response(int status, const std::string& body,
                                         const std::string& extraHeaders,
                                         const std::string& connection) {
    // For example, response(200, "ok") gives the status line, "Content-Length: 2", the Connection
    // header, a blank line and "ok". Each line in `extraHeaders` must end in its own CRLF.
    return "HTTP/1.1 " + std::to_string(status) + " " + Tavrin::httpReasonPhrase(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: " + connection +
           "\r\n" + extraHeaders + "\r\n" + body;
}

}  // namespace TestSupport
