#include "monitoring/metrics_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <exception>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/steady_clock.h"
#include "monitoring/web_access.h"

namespace Monitoring {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Handler = std::function<HttpReply(std::string_view method, std::string_view target)>;

// A pause before accepting again after the system refused a connection (out of descriptors, for
// example), so that a lasting refusal does not spin the listener's thread.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long a kept-alive connection that got a 429 reply waits before its next request is read.
constexpr auto kRefusedPause = std::chrono::milliseconds(250);
// A connection that has received nothing and waited less than this is not closed for a
// newcomer, who waits instead (checked every kRoomRecheck).
constexpr auto kEvictionGrace = std::chrono::milliseconds(500);
constexpr auto kRoomRecheck = std::chrono::milliseconds(50);

std::string_view view(beast::string_view text) {
    return std::string_view(text.data(), text.size());
}

class SessionBase;

// What the sessions share with the listener. Sessions may outlive the listener's members while
// the event loop is torn down, so they reach the listener only through this.
struct ListenerState {
    Handler handler;
    ListenerLimits limits;
    std::unique_ptr<WebAccess> access;
    std::list<SessionBase*> sessions;  // open ones, oldest first
    std::size_t evicting = 0;          // closed for a newcomer, not yet gone
};

// What the listener knows of every session to choose one to close when all places are taken:
// whether it waits for a request head and since when, and whether it has received any of it.
class SessionBase {
  public:
    explicit SessionBase(std::shared_ptr<ListenerState> shared) : state(std::move(shared)) {
        place = state->sessions.insert(state->sessions.end(), this);
    }
    virtual ~SessionBase() {
        state->sessions.erase(place);
        if (evicted) {
            --state->evicting;
        }
    }
    SessionBase(const SessionBase&) = delete;
    SessionBase& operator=(const SessionBase&) = delete;

    // Waiting for a request head (or the TLS handshake), not closed yet, and either part of the
    // head has come or it has waited a while: a connection just made is left its grace, so a
    // burst of scrapers does not cut itself.
    bool evictable(Common::SteadyTime now) const {
        return waiting && !evicted && (received() > 0 || now - since >= kEvictionGrace);
    }
    // Kept alive after a reply and nothing of the next request received.
    bool idle() const { return repliesSent > 0 && received() == 0; }
    Common::SteadyTime waitingSince() const { return since; }
    void evict() {
        evicted = true;
        ++state->evicting;
        closeSocket();
    }

  protected:
    virtual std::size_t received() const = 0;
    virtual void closeSocket() = 0;

    void startWaiting() {
        waiting = true;
        since = Common::steadyNow();
    }

    std::shared_ptr<ListenerState> state;
    bool waiting = false;
    bool evicted = false;
    std::uint64_t repliesSent = 0;

  private:
    std::list<SessionBase*>::iterator place;
    Common::SteadyTime since{};
};

beast::tcp_stream& lowest(beast::tcp_stream& stream) {
    return stream;
}
beast::tcp_stream& lowest(beast::ssl_stream<beast::tcp_stream>& stream) {
    return stream.next_layer();
}

// One client connection: after the TLS handshake (on a TLS port) reads request heads one after
// another (kept-alive connections), each within the read deadline, checks the rate limit and
// the password, and writes each reply within the write deadline. It owns its socket and
// buffers; the pending operation's handler owns it.
template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  public:
    template <typename... StreamArguments>
    Session(std::shared_ptr<ListenerState> state, StreamArguments&&... streamArguments)
        : SessionBase(std::move(state)),
          stream(std::forward<StreamArguments>(streamArguments)...),
          buffer(this->state->limits.maxHeadBytes) {}

    void start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            readHead();
        } else {
            startWaiting();
            lowest(stream).expires_after(state->limits.readDeadline);
            stream.async_handshake(asio::ssl::stream_base::server,
                                   [self = this->shared_from_this()](beast::error_code error) {
                                       if (!error) {
                                           self->readHead();
                                       }
                                   });
        }
    }

  private:
    std::size_t received() const override { return buffer.size(); }
    void closeSocket() override {
        beast::error_code ignored;
        lowest(stream).socket().close(ignored);
        pause.cancel();
    }

    void readHead() {
        startWaiting();
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(state->limits.maxHeadBytes));
        lowest(stream).expires_after(state->limits.readDeadline);
        http::async_read_header(stream, buffer, *parser,
                                [self = this->shared_from_this()](
                                    beast::error_code error, std::size_t) { self->onHead(error); });
    }

    void onHead(beast::error_code error) {
        waiting = false;
        if (error) {
            // A client that went away or stayed silent is simply let go; one that sent
            // something that is not an HTTP/1.1 request head is told so.
            if (!evicted &&
                error.category() == http::make_error_code(http::error::bad_method).category() &&
                error != http::error::end_of_stream && error != http::error::partial_message) {
                reply(HttpReply{400, "text/plain; charset=utf-8", "bad request\n", ""}, false,
                      false);
            }
            return;
        }
        const http::request<http::empty_body>& request = parser->get();
        const bool head = request.method() == http::verb::head;
        if (!parser->is_done()) {
            // A body (any length, or chunked) is never read: the reply closes the connection.
            reply(HttpReply{413, "text/plain; charset=utf-8", "request body not accepted\n", ""},
                  head, false);
            return;
        }
        WebAccess& access = *state->access;
        access.refresh();
        if (!access.takeRequest()) {
            reply(HttpReply{429, "text/plain; charset=utf-8", "too many requests\n", ""}, head,
                  request.keep_alive());
            return;
        }
        const auto authorization = request.find(http::field::authorization);
        const BasicAuth::Verdict verdict = access.auth().check(
            authorization == request.end() ? std::string_view() : view(authorization->value()));
        if (verdict == BasicAuth::Verdict::busy) {
            reply(HttpReply{429, "text/plain; charset=utf-8", "too many password checks\n", ""},
                  head, request.keep_alive());
            return;
        }
        if (verdict == BasicAuth::Verdict::denied) {
            reply(HttpReply{401, "text/plain; charset=utf-8", "unauthorized\n", ""}, head,
                  request.keep_alive());
            return;
        }
        HttpReply answer;
        try {
            answer = state->handler(view(request.method_string()), view(request.target()));
        } catch (const std::exception&) {
            answer = HttpReply{500, "text/plain; charset=utf-8", "internal error\n", ""};
        }
        reply(answer, head, request.keep_alive());
    }

    void reply(const HttpReply& answer, bool head, bool keepAlive) {
        response = {};
        response.version(11);
        response.result(answer.status);
        response.set(http::field::content_type, answer.contentType);
        response.set(http::field::cache_control, "no-store");
        if (!answer.allow.empty()) {
            response.set(http::field::allow, answer.allow);
        }
        if (answer.status == 401) {
            response.set(http::field::www_authenticate, "Basic");
        }
        if (answer.status == 429) {
            response.set(http::field::retry_after, "1");
        }
        for (const auto& [name, value] : state->access->headers()) {
            response.set(name, value);
        }
        response.keep_alive(keepAlive);
        if (head) {
            // The head of the GET reply, without its body.
            response.content_length(answer.body.size());
        } else {
            response.body() = answer.body;
            response.prepare_payload();
        }
        lowest(stream).expires_after(state->limits.writeDeadline);
        http::async_write(stream, response,
                          [self = this->shared_from_this(), keepAlive,
                           refused = answer.status == 429](beast::error_code error, std::size_t) {
                              self->onWritten(error, keepAlive, refused);
                          });
    }

    void onWritten(beast::error_code error, bool keepAlive, bool refused) {
        if (error) {
            return;
        }
        ++repliesSent;
        if (keepAlive && refused) {
            // A client over the limit is not read again at once: a flood on kept-alive
            // connections then costs a few 429 replies a second, not a busy listener.
            pause.expires_after(kRefusedPause);
            pause.async_wait([self = this->shared_from_this()](beast::error_code waitError) {
                if (!waitError) {
                    self->readHead();
                }
            });
            return;
        }
        if (keepAlive) {
            readHead();
            return;
        }
        beast::error_code ignored;
        lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    Stream stream;
    asio::steady_timer pause{stream.get_executor()};
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::string_body> response;
};

// At the connection cap: the session to close for a newcomer. The one idle longest, else the
// one whose request head (or handshake) has taken longest so far; none while all are busy
// replying. Kept-alive clients or slow heads thus cannot hold every place against a scraper.
SessionBase* sessionToEvict(const ListenerState& state) {
    SessionBase* idlest = nullptr;
    SessionBase* slowest = nullptr;
    const Common::SteadyTime now = Common::steadyNow();
    for (SessionBase* session : state.sessions) {
        if (!session->evictable(now)) {
            continue;
        }
        SessionBase*& best = session->idle() ? idlest : slowest;
        if (best == nullptr || session->waitingSince() < best->waitingSince()) {
            best = session;
        }
    }
    return idlest != nullptr ? idlest : slowest;
}

}  // namespace

class MetricsListener::Impl {
  public:
    Impl(const MetricsAddress& address, Handler handler, std::function<void()> tick,
         ListenerLimits limits, std::unique_ptr<WebAccess> access)
        : acceptor(io), tickTimer(io), retryTimer(io), tick(std::move(tick)) {
        state = std::make_shared<ListenerState>();
        state->handler = std::move(handler);
        state->limits = limits;
        state->access = access ? std::move(access) : std::make_unique<WebAccess>();

        boost::system::error_code error;
        const asio::ip::address_v4 host = asio::ip::make_address_v4(address.host, error);
        if (error) {
            throw std::runtime_error(kBadMetricsAddressMessage);
        }
        const tcp::endpoint endpoint(host, address.port);
        acceptor.open(endpoint.protocol(), error);
        if (!error) {
            // Lets a restarted miner bind again while connections of the last run linger in
            // TIME_WAIT; a port another program listens on stays refused.
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        }
        if (!error) {
            acceptor.bind(endpoint, error);
        }
        if (!error) {
            acceptor.listen(asio::socket_base::max_listen_connections, error);
        }
        if (error == asio::error::address_in_use) {
            throw std::runtime_error("metrics address " + address.text() + " is in use");
        }
        if (error) {
            throw std::runtime_error("metrics address " + address.text() + ": " + error.message());
        }
        boundPort = acceptor.local_endpoint().port();

        accept();
        scheduleTick();
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        io.stop();
        if (thread.joinable()) {
            thread.join();
        }
        // Sessions still open are destroyed with the event loop's pending handlers; they reach
        // only the shared state, which they keep alive.
    }

    std::uint16_t port() const { return boundPort; }

  private:
    void accept() {
        acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted) {
                return;
            }
            if (error) {
                retryTimer.expires_after(kAcceptRetry);
                retryTimer.async_wait([this](boost::system::error_code waitError) {
                    if (!waitError) {
                        accept();
                    }
                });
                return;
            }
            if (makeRoom()) {
                startSession(std::move(socket));
                accept();
                return;
            }
            // Every place is busy or just taken: the newcomer waits for one, and further
            // clients wait in the kernel's queue meanwhile.
            waitForRoom(std::make_shared<tcp::socket>(std::move(socket)));
        });
    }

    void waitForRoom(std::shared_ptr<tcp::socket> socket) {
        retryTimer.expires_after(kRoomRecheck);
        retryTimer.async_wait([this, socket](boost::system::error_code error) {
            if (error) {
                return;
            }
            if (!makeRoom()) {
                waitForRoom(socket);
                return;
            }
            startSession(std::move(*socket));
            accept();
        });
    }

    // Whether a new session may start, after closing one for it when all places are taken.
    bool makeRoom() {
        if (state->sessions.size() - state->evicting < state->limits.maxConnections) {
            return true;
        }
        SessionBase* victim = sessionToEvict(*state);
        if (victim == nullptr) {
            return false;
        }
        victim->evict();
        return true;
    }

    void startSession(tcp::socket socket) {
        WebAccess& access = *state->access;
        // A changed file takes effect for this connection's protocol already.
        access.refresh();
        if (std::shared_ptr<asio::ssl::context> context = access.tlsContext()) {
            // The session's TLS object holds its own reference to the OpenSSL context, so a
            // re-read configuration may replace this one while the session runs.
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                state, std::move(socket), *context)
                ->start();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(state, std::move(socket))->start();
        }
    }

    void scheduleTick() {
        tickTimer.expires_after(state->limits.tickInterval);
        tickTimer.async_wait([this](boost::system::error_code error) {
            if (error) {
                return;
            }
            try {
                tick();
            } catch (const std::exception&) {
                // A failed sample only leaves a gap in the rates.
            }
            scheduleTick();
        });
    }

    asio::io_context io;  // first: destroyed last, with the sessions it still holds
    tcp::acceptor acceptor;
    asio::steady_timer tickTimer;
    asio::steady_timer retryTimer;
    std::function<void()> tick;
    std::shared_ptr<ListenerState> state;
    std::uint16_t boundPort = 0;
    std::thread thread;
};

MetricsListener::MetricsListener(
    const MetricsAddress& address,
    std::function<HttpReply(std::string_view, std::string_view)> handler,
    std::function<void()> tick, ListenerLimits limits, std::unique_ptr<WebAccess> access)
    : impl(std::make_unique<Impl>(address, std::move(handler), std::move(tick), limits,
                                  std::move(access))) {}

MetricsListener::~MetricsListener() = default;

std::uint16_t MetricsListener::port() const {
    return impl->port();
}

}  // namespace Monitoring
