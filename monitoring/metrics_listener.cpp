#include "monitoring/metrics_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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

std::string_view view(beast::string_view text) {
    return std::string_view(text.data(), text.size());
}

// What the sessions share with the listener. Sessions may outlive the listener's members while
// the event loop is torn down, so they reach the listener only through this, and only while
// resumeAccepting is set.
struct ListenerState {
    Handler handler;
    ListenerLimits limits;
    std::size_t openSessions = 0;
    bool acceptingPaused = false;
    std::function<void()> resumeAccepting;
};

// One client connection: reads request heads one after another (kept-alive connections), each
// within the read deadline, and writes each reply within the write deadline. It owns its socket
// and buffers; the pending operation's handler owns it.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, std::shared_ptr<ListenerState> state)
        : stream(std::move(socket)),
          state(std::move(state)),
          buffer(this->state->limits.maxHeadBytes) {
        ++this->state->openSessions;
    }

    ~Session() {
        --state->openSessions;
        if (state->acceptingPaused && state->resumeAccepting) {
            state->resumeAccepting();
        }
    }

    void start() { readHead(); }

  private:
    void readHead() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(state->limits.maxHeadBytes));
        stream.expires_after(state->limits.readDeadline);
        http::async_read_header(stream, buffer, *parser,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->onHead(error);
                                });
    }

    void onHead(beast::error_code error) {
        if (error) {
            // A client that went away or stayed silent is simply let go; one that sent
            // something that is not an HTTP/1.1 request head is told so.
            if (error.category() == http::make_error_code(http::error::bad_method).category() &&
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
        response.keep_alive(keepAlive);
        if (head) {
            // The head of the GET reply, without its body.
            response.content_length(answer.body.size());
        } else {
            response.body() = answer.body;
            response.prepare_payload();
        }
        stream.expires_after(state->limits.writeDeadline);
        http::async_write(
            stream, response,
            [self = shared_from_this(), keepAlive](beast::error_code error, std::size_t) {
                self->onWritten(error, keepAlive);
            });
    }

    void onWritten(beast::error_code error, bool keepAlive) {
        if (error) {
            return;
        }
        if (keepAlive) {
            readHead();
            return;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream;
    std::shared_ptr<ListenerState> state;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::string_body> response;
};

}  // namespace

class MetricsListener::Impl {
  public:
    Impl(const MetricsAddress& address, Handler handler, std::function<void()> tick,
         ListenerLimits limits)
        : acceptor(io), tickTimer(io), retryTimer(io), tick(std::move(tick)) {
        state = std::make_shared<ListenerState>();
        state->handler = std::move(handler);
        state->limits = limits;
        state->resumeAccepting = [this] { accept(); };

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
        // Sessions still open are destroyed with the event loop's pending handlers, after the
        // members they could reach through resumeAccepting.
        state->resumeAccepting = nullptr;
    }

    std::uint16_t port() const { return boundPort; }

  private:
    void accept() {
        if (state->openSessions >= state->limits.maxConnections) {
            // Further clients wait in the listen queue until a session ends.
            state->acceptingPaused = true;
            return;
        }
        state->acceptingPaused = false;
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
            std::make_shared<Session>(std::move(socket), state)->start();
            accept();
        });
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
    std::function<void()> tick, ListenerLimits limits)
    : impl(std::make_unique<Impl>(address, std::move(handler), std::move(tick), limits)) {}

MetricsListener::~MetricsListener() = default;

std::uint16_t MetricsListener::port() const {
    return impl->port();
}

}  // namespace Monitoring
