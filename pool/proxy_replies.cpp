/*
 * Reads, a chunk at a time, the replies a proxy sends while a tunnel is set up: the SOCKS5
 * method-selection and user/password replies, the SOCKS5 CONNECT reply and the head of an HTTP
 * CONNECT reply. Each reader is fed through take() with at most bytesWanted() bytes; a longer
 * chunk throws std::invalid_argument. Each take() checks the bytes as they arrive and throws
 * ProxyReplyError at the first one that cannot fit. Any proxy text quoted in an error goes through
 * printableExcerpt.
 */
#include "pool/proxy_replies.h"

#include <algorithm>

#include "pool/printable_excerpt.h"

namespace Tavrin {

namespace {

constexpr std::size_t kReplyFixedPart = 4;  // VER REP RSV ATYP
constexpr std::size_t kPortLength = 2;

// "HTTP/1.x NNN" and the byte after it: enough to tell an HTTP reply from anything else.
constexpr std::size_t kStatusLinePrefix = 13;
// Limits on proxy text quoted in errors: 40 bytes of a head that is not HTTP, 60 of a reason
// phrase.
constexpr std::size_t kQuotedLength = 40;
constexpr std::size_t kReasonLength = 60;

uint8_t byteAt(const std::string& text, std::size_t i) {
    return static_cast<uint8_t>(text[i]);
}

// A longer chunk is a caller error, thrown as invalid_argument rather than as a ProxyReplyError
// about the proxy.
void checkChunk(std::string_view bytes, std::size_t wanted) {
    if (bytes.size() > wanted) {
        throw std::invalid_argument("more proxy reply bytes than the reader wants");
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether byte i of a status line may be what it is: "HTTP/1." DIGIT SP DIGIT DIGIT DIGIT
// (SP | CR).
bool statusLineByteFits(std::size_t i, char c) {
    static constexpr std::string_view kVersion = "HTTP/1.";
    if (i < kVersion.size()) {
        return c == kVersion[i];
    }
    // Index 7 is the minor version digit and 9 to 11 the status code; the byte after the code must
    // be a space before a reason or the CR that ends the line.
    if (i == 7 || (i >= 9 && i <= 11)) {
        return isDigit(c);
    }
    if (i == 8) {
        return c == ' ';
    }
    return c == ' ' || c == '\r';
}

}  // namespace

// Text for the REP byte of a SOCKS5 reply; every code above 8 reads as unassigned.
const char* socks5ReplyText(uint8_t code) {
    switch (code) {
        case 0:
            return "succeeded";
        case 1:
            return "general SOCKS server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused by the destination";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unassigned code";
    }
}

void Socks5ShortReplyReader::take(std::string_view bytes) {
    checkChunk(bytes, bytesWanted());
    received.append(bytes);
    // Nothing is checked until the whole reply is in: the version byte, then the value byte.
    if (received.size() < kLength) {
        return;
    }
    const uint8_t version = byteAt(received, 0);
    const uint8_t value = byteAt(received, 1);
    // The value is the method the proxy chose: no authentication, or user/password only when a
    // password was offered.
    if (kind == Kind::methodSelection) {
        if (version != Socks5::kVersion) {
            throw ProxyReplyError("not a SOCKS5 proxy (version byte " + std::to_string(version) +
                                  ")");
        }
        if (value == Socks5::kNoAcceptableMethod) {
            throw ProxyReplyError(
                offeredPassword ? "SOCKS5 proxy accepts none of the offered authentication methods"
                                : "SOCKS5 proxy requires authentication (no user and password "
                                  "given)");
        }
        if (value != Socks5::kMethodNone &&
            !(value == Socks5::kMethodUserPassword && offeredPassword)) {
            throw ProxyReplyError("SOCKS5 proxy chose authentication method " +
                                  std::to_string(value) + ", which was not offered");
        }
        return;
    }
    // Otherwise this is the reply to the user/password exchange, where any nonzero status is a
    // refusal.
    if (version != Socks5::kUserPasswordVersion) {
        throw ProxyReplyError("SOCKS5 authentication reply with version byte " +
                              std::to_string(version));
    }
    if (value != 0) {
        throw ProxyReplyError("SOCKS5 user/password refused (status " + std::to_string(value) +
                              ")");
    }
}

std::size_t Socks5ConnectReplyReader::bytesWanted() const {
    // Until the four fixed bytes are in, the address type is unknown, so only those are asked for.
    if (received.size() < kReplyFixedPart) {
        return kReplyFixedPart - received.size();
    }
    std::size_t total = 0;
    // The total follows from the address type: an IPv4 reply is 4 + 4 + 2 = 10 bytes, an IPv6
    // reply 22, and one with an 11-byte name 4 + 1 + 11 + 2 = 18.
    switch (byteAt(received, 3)) {
        case Socks5::kAddressIpv4:
            total = kReplyFixedPart + 4 + kPortLength;
            break;
        case Socks5::kAddressIpv6:
            total = kReplyFixedPart + 16 + kPortLength;
            break;
        default:  // a name: its length byte first
            // The name's length byte must arrive before the total is known, so exactly one byte is
            // asked for.
            if (received.size() == kReplyFixedPart) {
                return 1;
            }
            total = kReplyFixedPart + 1 + byteAt(received, kReplyFixedPart) + kPortLength;
            break;
    }
    // Zero once the whole reply is in.
    return total - received.size();
}

void Socks5ConnectReplyReader::take(std::string_view bytes) {
    checkChunk(bytes, bytesWanted());
    received.append(bytes);
    if (!received.empty() && byteAt(received, 0) != Socks5::kVersion) {
        throw ProxyReplyError("not a SOCKS5 reply (version byte " +
                              std::to_string(byteAt(received, 0)) + ")");
    }
    // A refusal is known from the second byte; the rest of it is not waited for.
    if (received.size() >= 2 && byteAt(received, 1) != 0) {
        const uint8_t code = byteAt(received, 1);
        throw ProxyReplyError("SOCKS5 reply " + std::to_string(code) + " (" +
                              socks5ReplyText(code) + ")");
    }
    // Checked as soon as byte 3 is in, so an unknown type fails before bytesWanted would size it
    // as a name.
    if (received.size() >= kReplyFixedPart) {
        const uint8_t type = byteAt(received, 3);
        if (type != Socks5::kAddressIpv4 && type != Socks5::kAddressName &&
            type != Socks5::kAddressIpv6) {
            throw ProxyReplyError("SOCKS5 reply with unknown address type " + std::to_string(type));
        }
    }
}

std::size_t ConnectReplyHeadReader::bytesWanted() const {
    if (done) {
        return 0;
    }
    // The head ends at the first CR LF CR LF: as many bytes as that may still be away.
    std::size_t wanted = 4;
    // The count is what may still be head: after a trailing CR LF at most 2 bytes, after a bare CR
    // 3. So no byte past the blank line is ever asked for.
    if (head.ends_with("\r\n\r")) {
        wanted = 1;
    } else if (head.ends_with("\r\n")) {
        wanted = 2;
    } else if (head.ends_with("\r")) {
        wanted = 3;
    }
    // Capped so the head can reach kMaxHead but never pass it.
    return std::min(wanted, kMaxHead - head.size());
}

void ConnectReplyHeadReader::take(std::string_view bytes) {
    checkChunk(bytes, bytesWanted());
    const std::size_t before = head.size();
    head.append(bytes);
    // Only newly added bytes among the first 13 are checked, so a reply that is not HTTP fails at
    // its first wrong byte, not after the whole head.
    for (std::size_t i = before; i < head.size() && i < kStatusLinePrefix; ++i) {
        if (!statusLineByteFits(i, head[i])) {
            throw ProxyReplyError("not an HTTP reply: \"" + printableExcerpt(head, kQuotedLength) +
                                  "\"");
        }
    }
    // The 13-byte minimum guarantees readStatusLine finds the status digits at 9 to 11 and an
    // already checked byte at 12.
    if (head.size() >= kStatusLinePrefix && head.ends_with("\r\n\r\n")) {
        done = true;
        readStatusLine();
        return;
    }
    if (head.size() >= kMaxHead) {
        throw ProxyReplyError("HTTP reply head longer than " + std::to_string(kMaxHead) + " bytes");
    }
}

void ConnectReplyHeadReader::readStatusLine() {
    // The digits were checked as they arrived, so "HTTP/1.1 407 Proxy Authentication Required"
    // gives 407 with no further parsing.
    statusCode = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    const std::size_t end = head.find('\r', kStatusLinePrefix - 1);
    // A reason exists only when byte 12 is a space; with CR there the line ends right after the
    // code and reasonText is left unset. The search starts at 12, and the head ends in CR LF CR
    // LF, so a CR is always found.
    if (head[kStatusLinePrefix - 1] == ' ' && end != std::string::npos) {
        reasonText = printableExcerpt(head.substr(kStatusLinePrefix, end - kStatusLinePrefix),
                                      kReasonLength);
    }
}

}  // namespace Tavrin
