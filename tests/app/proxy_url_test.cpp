// The --proxy URL: the forms accepted, the one-line refusals, and a password that never shows
// in a refusal.

#include "app/proxy_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using App::parseProxyUrl;
using Tavrin::ProxyKind;

// Each accepted URL gives its kind, host, port and credentials. proxyLabel is compared with
// HOST:PORT alone, so credentials never appear in the label.
TEST(ProxyUrl, AcceptedForms) {
    struct Case {
        const char* url;
        ProxyKind kind;
        const char* host;
        uint16_t port;
        bool hasCredentials;
        const char* user;
        const char* password;
    };
    // The credentials end at the last "@", and the user ends at the first ":". So "al:p:w@x@gw"
    // gives user "al" and password "p:w@x". Percent escapes are decoded: %40 gives "@", %3a gives
    // ":" and %2F gives "/".
    const Case cases[] = {
        {"socks5://127.0.0.1:1080", ProxyKind::socks5, "127.0.0.1", 1080, false, "", ""},
        {"socks5h://proxy.example.net:9050/", ProxyKind::socks5h, "proxy.example.net", 9050, false,
         "", ""},
        {"http://gw:3128", ProxyKind::http, "gw", 3128, false, "", ""},
        {"http://al:pw@gw:3128", ProxyKind::http, "gw", 3128, true, "al", "pw"},
        // A password may hold ":" and "@"; escapes decode.
        {"socks5h://al:p:w@x@gw:1", ProxyKind::socks5h, "gw", 1, true, "al", "p:w@x"},
        {"socks5://a%40b:p%3a%2F@gw:65535", ProxyKind::socks5, "gw", 65535, true, "a@b", "p:/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Tavrin::ProxyEndpoint proxy = parseProxyUrl(c.url);
        EXPECT_EQ(proxy.kind, c.kind);
        EXPECT_EQ(proxy.host, c.host);
        EXPECT_EQ(proxy.port, c.port);
        EXPECT_EQ(proxy.hasCredentials, c.hasCredentials);
        EXPECT_EQ(proxy.user, c.user);
        EXPECT_EQ(proxy.password, c.password);
        EXPECT_EQ(Tavrin::proxyLabel(proxy), std::string(c.host) + ":" + std::to_string(c.port));
    }
}

TEST(ProxyUrl, RefusalsAreOneLineAndNeverQuoteThePassword) {
    struct Case {
        const char* url;
        const char* message;
    };
    // Every refusal is a fixed text starting "--proxy:" that quotes no part of the URL, so a
    // password is never echoed. https is an unknown scheme here. A single name before "@" is
    // refused because USER:PASSWORD is required. Text after the port is reported as an invalid
    // port.
    const Case cases[] = {
        {"127.0.0.1:1080",
         "--proxy: expected socks5://, socks5h:// or http://[USER:PASSWORD@]HOST:PORT"},
        {"https://u:hunter2@gw:3128",
         "--proxy: unknown scheme (expected socks5://, socks5h:// or http://)"},
        {"socks4://gw:1080", "--proxy: unknown scheme (expected socks5://, socks5h:// or http://)"},
        {"socks5://gw", "--proxy: missing port"},
        {"socks5://u:hunter2@gw:", "--proxy: missing port"},
        {"http://gw:0", "--proxy: invalid port"},
        {"http://gw:65536", "--proxy: invalid port"},
        {"http://gw:99999999999999999999", "--proxy: invalid port"},
        {"http://gw:80x", "--proxy: invalid port"},
        {"http://gw:80/path", "--proxy: invalid port"},
        {"http://:80", "--proxy: missing or malformed host"},
        {"http://g_w:80", "--proxy: malformed host"},
        {"http://hunter2@gw:80", "--proxy: expected USER:PASSWORD@ before the host"},
        {"http://u:@gw:80", "--proxy: USER and PASSWORD must each be 1 to 255 bytes"},
        {"http://u:hunter2%4@gw:80", "--proxy: invalid %-escape in USER:PASSWORD"},
        {"http://u:hunter2%0a@gw:80", "--proxy: control character in USER:PASSWORD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A URL that parses reaches ADD_FAILURE, so it cannot pass the loop silently.
        try {
            parseProxyUrl(c.url);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // A 256-byte password is one over the 255-byte limit. Only the exception type is checked here.
    EXPECT_THROW(parseProxyUrl("http://u:" + std::string(256, 'p') + "@gw:80"), std::runtime_error);
}

TEST(ProxyUrl, ThePasswordIsHiddenInPlace) {
    struct Case {
        const char* url;
        const char* shown;
    };
    // Each password byte becomes one "*", so the length is kept: "pw" becomes two stars and
    // "p:w@x" becomes five. A URL without a password, or without a scheme, is left as it was.
    const Case cases[] = {
        {"socks5h://al:pw@gw:1080", "socks5h://al:**@gw:1080"},
        {"http://al:p:w@x@gw:3128/", "http://al:*****@gw:3128/"},
        {"http://gw:3128", "http://gw:3128"},
        {"http://al@gw:3128", "http://al@gw:3128"},
        {"gw:3128@x", "gw:3128@x"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.url;
        // data() gives a writable pointer into buffer, so the in-place change shows in the string
        // compared below.
        App::hideProxyPassword(buffer.data());
        EXPECT_EQ(buffer, c.shown);
    }
}

}  // namespace
