/*
 * Opens a tunnel to the pool through an HTTP or SOCKS5 proxy over an already connected
 * TcpConnection. openProxyTunnel picks httpTunnel or socks5Tunnel by proxy kind. Each one writes
 * its requests with send and reads each answer through readReply, which feeds a reader from
 * proxy_replies until that reader wants no more bytes. The readers throw on a refusal, and the
 * HTTP path also refuses a non-2xx status. Once the tunnel is up, any byte already waiting is
 * refused, and every error except an interruption is rewrapped with the proxy's label.
 */
#include "pool/proxy_tunnel.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include "common/string_tools.h"
#include "pool/http_reason_phrase.h"
#include "pool/proxy_replies.h"
#include "system/interrupted_exception.h"

namespace Tavrin {

namespace {

// SOCKS5 puts a single length byte in front of each such field, so 255 is the largest length it
// can state.
constexpr std::size_t kMaxSocksField = 255;  // a name, a user or a password: one length byte

// Feeds `reader` from the connection, never asking for more than it wants.
template <typename Reader>
void readReply(System::TcpConnection& connection, Reader& reader) {
    // Bounds a single read only: a reader that wants more, such as an HTTP head of up to 4096
    // bytes, is fed over several reads.
    std::array<char, 512> buffer;
    // Each read is capped at what the reader still wants, so the loop stops exactly at the end of
    // the reply and no pool byte is consumed. Exceptions from take() pass straight out.
    while (const std::size_t wanted = reader.bytesWanted()) {
        const std::size_t count = connection.read(buffer.data(), std::min(wanted, buffer.size()));
        // A zero-byte read is treated as the proxy having closed the connection.
        if (count == 0) {
            throw ProxyReplyError("closed the connection before its reply was complete");
        }
        reader.take(std::string_view(buffer.data(), count));
    }
}

void send(System::TcpConnection& connection, const std::string& bytes) {
    connection.write(bytes.data(), bytes.size());
}

// Network byte order: port 3333 (0x0D05) becomes the bytes 0x0D, 0x05.
void appendPort(std::string& message, uint16_t port) {
    message.push_back(static_cast<char>(port >> 8));
    message.push_back(static_cast<char>(port & 0xff));
}

void appendField(std::string& message, const std::string& field, const char* what) {
    // An empty field is refused as well as one over 255 bytes; `what` names the field in the text,
    // e.g. "SOCKS5 password must be 1 to 255 bytes".
    if (field.empty() || field.size() > kMaxSocksField) {
        throw ProxyReplyError(std::string("SOCKS5 ") + what + " must be 1 to 255 bytes");
    }
    message.push_back(static_cast<char>(field.size()));
    message += field;
}

// Runs three steps: the greeting, then the RFC 1929 login if one was chosen, then CONNECT. Each
// step waits for its full reply before the next request is written.
void socks5Tunnel(System::TcpConnection& connection, const ProxyEndpoint& proxy,
                  const std::string& host, uint16_t port,
                  const std::optional<System::Ipv4Address>& poolAddress) {
    // With credentials both methods are offered: a proxy that lets the rig in without them
    // may say so.
    std::string greeting{Socks5::kVersion};
    // The greeting bytes are 05 02 00 02 with credentials and 05 01 00 without.
    if (proxy.hasCredentials) {
        greeting += {2, Socks5::kMethodNone, Socks5::kMethodUserPassword};
    } else {
        greeting += {1, Socks5::kMethodNone};
    }
    send(connection, greeting);
    Socks5ShortReplyReader selection(Socks5ShortReplyReader::Kind::methodSelection,
                                     proxy.hasCredentials);
    readReply(connection, selection);

    // Whether a login is sent depends on the method the proxy picked, not on hasCredentials: a
    // proxy that picks "none" goes straight to CONNECT.
    if (selection.method() == Socks5::kMethodUserPassword) {
        std::string login{Socks5::kUserPasswordVersion};
        appendField(login, proxy.user, "user name");
        appendField(login, proxy.password, "password");
        send(connection, login);
        Socks5ShortReplyReader status(Socks5ShortReplyReader::Kind::authentication, true);
        readReply(connection, status);
    }

    // VER CMD RSV, i.e. 05 01 00, followed by ATYP, the address and the port.
    std::string request{Socks5::kVersion, Socks5::kCommandConnect, 0};
    boost::system::error_code notAnAddress;
    // notAnAddress is set when host is not a dotted IPv4 literal.
    const auto literal = boost::asio::ip::make_address_v4(host, notAnAddress);
    // An IPv4 address is sent for plain socks5, or whenever host is already an IPv4 literal; in
    // any other case the name is sent. A given poolAddress takes precedence over the literal.
    if (proxy.kind == ProxyKind::socks5 || !notAnAddress) {
        const uint32_t address = poolAddress ? poolAddress->getValue() : literal.to_uint();
        request.push_back(Socks5::kAddressIpv4);
        for (int shift = 24; shift >= 0; shift -= 8) {
            request.push_back(static_cast<char>((address >> shift) & 0xff));
        }
    } else {
        request.push_back(Socks5::kAddressName);
        // A host name over 255 bytes throws here, before anything is sent.
        appendField(request, host, "host name");
    }
    // e.g. name "pool" and port 3333 give the request 05 01 00 03 04 'p' 'o' 'o' 'l' 0D 05.
    appendPort(request, port);
    send(connection, request);
    Socks5ConnectReplyReader reply;
    readReply(connection, reply);
}

void httpTunnel(System::TcpConnection& connection, const ProxyEndpoint& proxy,
                const std::string& host, uint16_t port) {
    // The authority serves as both the request target and the Host value, e.g. "pool:3333".
    const std::string authority = host + ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy.hasCredentials) {
        const std::string credentials = proxy.user + ":" + proxy.password;
        // Basic authorization is the base64 of "user:password".
        request += "Proxy-Authorization: Basic " + Common::base64Encode(credentials) + "\r\n";
    }
    // The empty line ends the request head; the proxy answers only after it.
    request += "\r\n";
    send(connection, request);

    ConnectReplyHeadReader head;
    readReply(connection, head);
    // Only the head is read: an error page behind it is left unread with the connection.
    if (head.status() < 200 || head.status() > 299) {
        // A status outside 200..299 is refused. When the proxy sent no reason phrase, the text
        // httpReasonPhrase gives for that code is used instead.
        const std::string reason =
            head.reason().empty() ? httpReasonPhrase(head.status()) : head.reason();
        throw ProxyReplyError(std::to_string(head.status()) + " " + reason);
    }
}

}  // namespace

// Whichever tunnel ran, its reply has been read up to its exact last byte, so a nonzero
// available() can only mean the proxy sent extra bytes.
void openProxyTunnel(System::TcpConnection& connection, const ProxyEndpoint& proxy,
                     const std::string& host, uint16_t port,
                     const std::optional<System::Ipv4Address>& poolAddress) {
    try {
        if (proxy.kind == ProxyKind::http) {
            httpTunnel(connection, proxy, host, port);
        } else {
            socks5Tunnel(connection, proxy, host, port, poolAddress);
        }
        // Neither TLS nor HTTP lets the pool speak first: bytes already here came from the proxy.
        if (connection.available() > 0) {
            throw ProxyReplyError("sent more than its reply");
        }
    } catch (const System::InterruptedException&) {
        // Rethrown unchanged, ahead of the std::exception handler, so that an interruption is
        // never reported as a proxy failure.
        throw;
    } catch (const std::exception& error) {
        // The message becomes "proxy " + proxyLabel + ": " + the inner text, e.g. "proxy
        // HOST:PORT: 407 Proxy Authentication Required".
        throw std::runtime_error("proxy " + proxyLabel(proxy) + ": " + error.what());
    }
}

}  // namespace Tavrin
