#pragma once

// Readers of what a proxy answers while a tunnel is set up. Each says how many bytes it still
// wants before it can decide, never more than belong to the reply, so that the pool's first
// bytes stay on the connection; each keeps a fixed bound on what it holds. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Tavrin {

// SOCKS5 (RFC 1928) and its user/password sub-negotiation (RFC 1929): the bytes both the
// tunnel's requests and these readers speak.
namespace Socks5 {
constexpr uint8_t kVersion = 5;
constexpr uint8_t kUserPasswordVersion = 1;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPassword = 2;
constexpr uint8_t kNoAcceptableMethod = 0xFF;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kAddressIpv4 = 1;
constexpr uint8_t kAddressName = 3;
constexpr uint8_t kAddressIpv6 = 4;
}  // namespace Socks5

// The proxy refused or answered something that is not a reply; the text says what it said.
class ProxyReplyError : public std::runtime_error {
  public:
    explicit ProxyReplyError(const std::string& message) : std::runtime_error(message) {}
};

// The text for a SOCKS5 reply code, as RFC 1928 names them: "connection refused by the
// destination" for 5, "unassigned code" for those it does not name.
const char* socks5ReplyText(uint8_t code);

// A fixed-length SOCKS5 answer: the method selection (2 bytes) or the RFC 1929 user/password
// status (2 bytes). take() throws ProxyReplyError on a refusal or a wrong version.
class Socks5ShortReplyReader {
  public:
    enum class Kind { methodSelection, authentication };
    // `offeredPassword`: the greeting offered user/password as well as no authentication.
    Socks5ShortReplyReader(Kind kind, bool offeredPassword)
        : kind(kind), offeredPassword(offeredPassword) {}

    std::size_t bytesWanted() const { return kLength - received.size(); }
    // `bytes` holds at most bytesWanted() bytes.
    void take(std::string_view bytes);
    // The chosen method (0 none, 2 user/password); valid once complete.
    uint8_t method() const { return static_cast<uint8_t>(received[1]); }

  private:
    static constexpr std::size_t kLength = 2;
    Kind kind;
    bool offeredPassword;
    std::string received;
};

// The SOCKS5 CONNECT reply: VER REP RSV ATYP BND.ADDR BND.PORT, its length known from ATYP.
// take() throws ProxyReplyError "SOCKS5 reply N (text)" for a refusal, and for a malformed reply.
class Socks5ConnectReplyReader {
  public:
    std::size_t bytesWanted() const;
    void take(std::string_view bytes);

  private:
    std::string received;  // at most 4 + 1 + 255 + 2 bytes
};

// The head of the reply to an HTTP CONNECT request, up to and including its empty line. It
// wants only as many bytes as the end of the head may still be away, so no byte after the head
// is read. take() throws ProxyReplyError for a reply that is not HTTP/1.x and for a head longer
// than kMaxHead; a status other than 2xx is for the caller to judge (status(), reason()).
class ConnectReplyHeadReader {
  public:
    static constexpr std::size_t kMaxHead = 4096;

    std::size_t bytesWanted() const;
    void take(std::string_view bytes);
    bool complete() const { return done; }
    int status() const { return statusCode; }
    // The status line's reason phrase, printable bytes only, cut to a short length.
    const std::string& reason() const { return reasonText; }

  private:
    void readStatusLine();

    std::string head;
    bool done = false;
    int statusCode = 0;
    std::string reasonText;
};

}  // namespace Tavrin
