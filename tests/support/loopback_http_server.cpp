#include "tests/support/loopback_http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <list>
#include <sstream>

namespace TestSupport {

using boost::asio::ip::tcp;

class LoopbackHttpServer::Impl {
  public:
    Impl(RequestHandler handler, ServerOptions options);
    ~Impl();

    void recordRequest(const ReceivedRequest& request) {
        if (!options.recordRequests) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(request);
    }

    boost::asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<boost::asio::ssl::context> tlsContext;
    RequestHandler handler;
    ServerOptions options;
    std::atomic<std::size_t> accepted{0};
    mutable std::mutex mutex;
    std::vector<ReceivedRequest> log;
    std::list<std::shared_ptr<void>> sessions;  // touched only by the server thread
    std::thread thread;

  private:
    void accept();
};

namespace {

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

template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    template <typename... Args>
    Session(LoopbackHttpServer::Impl& server, Args&&... args)
        : server(server), stream(std::forward<Args>(args)...) {}

    void start() {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            readHead();
        } else {
            auto self = this->shared_from_this();
            stream.async_handshake(boost::asio::ssl::stream_base::server,
                                   [self](const boost::system::error_code& error) {
                                       if (error) {
                                           self->closeSocket();
                                       } else {
                                           self->readHead();
                                       }
                                   });
        }
    }

  private:
    tcp::socket& socket() {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            return stream;
        } else {
            return stream.next_layer();
        }
    }

    void closeSocket() {
        boost::system::error_code ignored;
        socket().close(ignored);
    }

    void readHead() {
        auto self = this->shared_from_this();
        boost::asio::async_read_until(
            stream, buffer, "\r\n\r\n",
            [self](const boost::system::error_code& error, std::size_t headSize) {
                if (error) {
                    self->clientClosed();
                    return;
                }
                std::string head(boost::asio::buffers_begin(self->buffer.data()),
                                 boost::asio::buffers_begin(self->buffer.data()) + headSize);
                self->buffer.consume(headSize);
                self->request = parseHead(head);
                self->readBody(declaredLength(self->request));
            });
    }

    void readBody(std::size_t length) {
        const std::size_t buffered = buffer.size();
        if (buffered >= length) {
            request.body.assign(boost::asio::buffers_begin(buffer.data()),
                                boost::asio::buffers_begin(buffer.data()) + length);
            buffer.consume(length);
            respond();
            return;
        }
        auto self = this->shared_from_this();
        boost::asio::async_read(
            stream, buffer, boost::asio::transfer_exactly(length - buffered),
            [self, length](const boost::system::error_code& error, std::size_t) {
                if (error) {
                    self->clientClosed();
                } else {
                    self->readBody(length);
                }
            });
    }

    void respond() {
        server.recordRequest(request);
        reply = server.handler(request);
        if (reply.silent) {
            readHead();  // notices the client closing; never answers
            return;
        }
        auto self = this->shared_from_this();
        boost::asio::async_write(stream, boost::asio::buffer(reply.bytes),
                                 [self](const boost::system::error_code& error, std::size_t) {
                                     if (error || self->reply.closeAfter) {
                                         self->closeSocket();
                                     } else {
                                         self->readHead();
                                     }
                                 });
    }

    void clientClosed() {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            closeSocket();
        } else {
            if (server.options.ignoreCloseNotify) {
                return;  // the session stays in the server's list with its socket open
            }
            auto self = this->shared_from_this();
            stream.async_shutdown(
                [self](const boost::system::error_code&) { self->closeSocket(); });
        }
    }

    LoopbackHttpServer::Impl& server;
    Stream stream;
    boost::asio::streambuf buffer;
    ReceivedRequest request;
    ServerReply reply;
};

}  // namespace

LoopbackHttpServer::Impl::Impl(RequestHandler handler, ServerOptions options)
    : handler(std::move(handler)), options(std::move(options)) {
    if (this->options.tls) {
        tlsContext.emplace(boost::asio::ssl::context::tls_server);
        tlsContext->use_certificate_chain_file(this->options.tls->certificateFile);
        tlsContext->use_private_key_file(this->options.tls->privateKeyFile,
                                         boost::asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    accept();
    thread = std::thread([this] { io.run(); });
}

LoopbackHttpServer::Impl::~Impl() {
    io.stop();
    thread.join();
    sessions.clear();
}

void LoopbackHttpServer::Impl::accept() {
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (error) {
            return;
        }
        ++accepted;
        if (tlsContext) {
            using TlsStream = boost::asio::ssl::stream<tcp::socket>;
            auto session =
                std::make_shared<Session<TlsStream>>(*this, std::move(socket), *tlsContext);
            sessions.push_back(session);
            session->start();
        } else {
            auto session = std::make_shared<Session<tcp::socket>>(*this, std::move(socket));
            sessions.push_back(session);
            session->start();
        }
        accept();
    });
}

LoopbackHttpServer::LoopbackHttpServer(RequestHandler handler, ServerOptions options)
    : impl(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

uint16_t LoopbackHttpServer::port() const {
    return impl->acceptor.local_endpoint().port();
}

std::size_t LoopbackHttpServer::acceptedConnections() const {
    return impl->accepted;
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->log;
}

std::string LoopbackHttpServer::response(int status, const std::string& body,
                                         const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Status\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: keep-alive\r\n" + extraHeaders + "\r\n" + body;
}

}  // namespace TestSupport
