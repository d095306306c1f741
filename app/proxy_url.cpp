/*
 * Parses a --proxy URL into a ProxyEndpoint: scheme, optional percent-decoded USER:PASSWORD before
 * the last "@", host of letters, digits, dots and dashes, and a required decimal port. Every error
 * throws std::runtime_error prefixed "--proxy: ". hideProxyPassword uses the same scheme, "@" and
 * first-colon rules, so the part it masks is the password the parser reads.
 */
#include "app/proxy_url.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>

using Tavrin::ProxyEndpoint;
using Tavrin::ProxyKind;

namespace App {

namespace {

constexpr unsigned long kMaxPort = 65535;
// Also bounds leading zeros: "080" gives 80, but "000080" has six digits and is refused.
constexpr std::size_t kMaxPortDigits = 5;
// RFC 1929 carries each in one length byte; HTTP Basic gets the same bound.
constexpr std::size_t kMaxCredential = 255;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("--proxy: " + what);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHostChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A user or password with its %XX escapes decoded; control bytes are refused, as an HTTP header
// could not carry them.
std::string decodeCredential(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A "%" with fewer than two characters after it gets -1 here and fails like a bad hex
            // digit.
            const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                fail("invalid %-escape in USER:PASSWORD");
            }
            // Example: "%41" gives 4 × 16 + 1 = 65.
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so an escaped control byte such as "%0A" is refused too.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) {
            fail("control character in USER:PASSWORD");
        }
        decoded.push_back(c);
    }
    // Limits count decoded bytes, so "%41" counts as one byte.
    if (decoded.empty() || decoded.size() > kMaxCredential) {
        fail("USER and PASSWORD must each be 1 to 255 bytes");
    }
    return decoded;
}

ProxyKind schemeKind(std::string_view scheme) {
    if (scheme == "socks5") {
        return ProxyKind::socks5;
    }
    if (scheme == "socks5h") {
        return ProxyKind::socks5h;
    }
    if (scheme == "http") {
        return ProxyKind::http;
    }
    // fail never returns, so the function needs no return after it.
    fail("unknown scheme (expected socks5://, socks5h:// or http://)");
}

}  // namespace

ProxyEndpoint parseProxyUrl(const std::string& url) {
    // The first "://" ends the scheme; an unknown scheme fails before the rest is read.
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        fail("expected socks5://, socks5h:// or http://[USER:PASSWORD@]HOST:PORT");
    }
    ProxyEndpoint proxy;
    proxy.kind = schemeKind(std::string_view(url).substr(0, schemeEnd));
    std::string_view rest = std::string_view(url).substr(schemeEnd + 3);
    // At most one trailing slash is dropped.
    if (rest.ends_with('/')) {
        rest.remove_suffix(1);
    }

    // The last "@" ends the credentials: a password may hold one unescaped.
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = rest.substr(0, at);
        // The first colon splits user from password, so a raw colon can appear only in the
        // password.
        const std::size_t colon = userInfo.find(':');
        if (colon == std::string_view::npos) {
            fail("expected USER:PASSWORD@ before the host");
        }
        proxy.hasCredentials = true;
        proxy.user = decodeCredential(userInfo.substr(0, colon));
        proxy.password = decodeCredential(userInfo.substr(colon + 1));
        rest = rest.substr(at + 1);
    }

    std::size_t pos = 0;
    // A bracketed IPv6 address stops the host at "[": an empty host then reports "missing or
    // malformed host".
    while (pos < rest.size() && isHostChar(rest[pos])) {
        ++pos;
    }
    if (pos == 0) {
        fail("missing or malformed host");
    }
    proxy.host = std::string(rest.substr(0, pos));
    if (pos == rest.size()) {
        fail("missing port");
    }
    if (rest[pos] != ':') {
        fail("malformed host");
    }
    const std::string_view port = rest.substr(pos + 1);
    if (port.empty()) {
        fail("missing port");
    }
    unsigned long value = 0;
    // Checking the bound after each digit stops a long digit string from overflowing `value`.
    for (const char c : port) {
        if (!isDigit(c)) {
            fail("invalid port");
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > kMaxPort) {
            fail("invalid port");
        }
    }
    // "0" fails the lower bound, and more than five digits fails even when the value fits.
    if (value < 1 || port.size() > kMaxPortDigits) {
        fail("invalid port");
    }
    proxy.port = static_cast<uint16_t>(value);
    return proxy;
}

void hideProxyPassword(char* url) {
    const std::string_view text(url);
    const std::size_t schemeEnd = text.find("://");
    const std::size_t at = text.rfind('@');
    if (schemeEnd == std::string_view::npos || at == std::string_view::npos || at < schemeEnd) {
        return;
    }
    // Without a colon in the credentials, this finds the port colon after "@" and nothing is
    // masked.
    const std::size_t colon = text.find(':', schemeEnd + 3);
    if (colon == std::string_view::npos || colon > at) {
        return;
    }
    for (std::size_t i = colon + 1; i < at; ++i) {
        url[i] = '*';
    }
}

}  // namespace App
