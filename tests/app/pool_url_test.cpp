// GCC 12 reports false "may be used uninitialized" warnings inside std::regex when building with
// sanitizers; the pattern is used here only as the reference for the hand-written matcher.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "app/pool_url.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "tests/support/error_text.h"

using namespace App;
using namespace Tavrin;

namespace {

const char kUrlMessage[] = "expected http(s)://HOST[:PORT]";

std::string errorOf(const std::string& url) {
    return TestSupport::errorText([&] { parsePoolEndpoint(url, ""); });
}

TEST(PoolEndpointParse, AcceptedUrls) {
    struct Case {
        const char* url;
        bool useTls;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"https://pool.example.org", true, "pool.example.org", 443},
        {"https://pool.example.org/", true, "pool.example.org", 443},
        {"http://pool.example.org", false, "pool.example.org", 80},
        {"http://pool.example.org/", false, "pool.example.org", 80},
        {"http://127.0.0.1:8080", false, "127.0.0.1", 8080},
        {"https://127.0.0.1:8443/", true, "127.0.0.1", 8443},
        {"https://h:1", true, "h", 1},
        {"https://h:65535", true, "h", 65535},
        {"http://h:00080", false, "h", 80},
        {"https://h:80", true, "h", 80},  // the port does not decide the scheme
        {"http://My-Pool.Example:443", false, "My-Pool.Example", 443},
        {"http://-.", false, "-.", 80},  // the host is only checked for its characters
    };
    for (const Case& c : cases) {
        PoolEndpoint endpoint = parsePoolEndpoint(c.url, "ca.pem");
        EXPECT_EQ(endpoint.useTls, c.useTls) << c.url;
        EXPECT_EQ(endpoint.host, c.host) << c.url;
        EXPECT_EQ(endpoint.port, c.port) << c.url;
        EXPECT_EQ(endpoint.caFile, "ca.pem") << c.url;
    }
}

TEST(PoolEndpointParse, RefusedUrls) {
    const char* cases[] = {
        "",           "pool.example.org", "ftp://h",         "HTTP://h",      "https:/h",
        "https//h",   "http://",          "http:///",        "http://h/path", "http://h/?x=1",
        "http://h//",
        "http://h:",  // colon without digits
        "http://h:/", "http://h:80x",     "http://h:+80",    "http://h:-1",   "http://h: 80",
        "http://h_x", "http://user@h",    "http://[::1]:80", " http://h",     "http://h ",
        "http://h\n", "httpss://h",       "http://h:80:81",
    };
    for (const char* url : cases) {
        EXPECT_EQ(errorOf(url), kUrlMessage) << url;
    }
}

TEST(PoolEndpointParse, PortOutsideRange) {
    const char* cases[] = {
        "http://h:0",
        "https://h:00000",
        "http://h:65536",
        "http://h:4294967297",            // would be port 1 if cut to 32 bits
        "http://h:18446744073709551615",  // the largest unsigned long
    };
    for (const char* url : cases) {
        EXPECT_EQ(errorOf(url), "invalid port") << url;
    }
}

// A port beyond the unsigned long range fails in the conversion itself, with the message every
// numeric option gives for it.
TEST(PoolEndpointParse, PortBeyondConversionRange) {
    const char* cases[] = {
        "http://h:18446744073709551616",  // one past the largest unsigned long
        "http://h:18446744073709551617",
        "http://h:99999999999999999999999999/",
    };
    for (const char* url : cases) {
        EXPECT_EQ(errorOf(url), "stoul") << url;
    }
}

// The hand-written matcher must accept exactly the URLs of the documented pattern.
TEST(PoolEndpointParse, SameLanguageAsThePattern) {
    const std::regex pattern("^(https?)://([a-zA-Z0-9.-]+)(:([0-9]+))?/?$", std::regex::ECMAScript);
    const std::string pieces[] = {"http", "https", "://", "h", "a.b-c", ":", "80",
                                  "0",    "/",     "//",  "x", "_",     " ", ":1/"};
    // Every concatenation of up to four pieces.
    std::vector<std::string> urls = {""};
    for (int length = 0; length < 4; ++length) {
        std::vector<std::string> longer;
        for (const std::string& url : urls) {
            for (const std::string& piece : pieces) {
                longer.push_back(url + piece);
            }
        }
        urls.insert(urls.end(), longer.begin(), longer.end());
    }
    int matched = 0;
    for (const std::string& url : urls) {
        bool expected = std::regex_match(url, pattern);
        bool accepted = errorOf(url) != kUrlMessage;
        EXPECT_EQ(accepted, expected) << url;
        matched += expected ? 1 : 0;
    }
    EXPECT_GT(matched, 50);  // the generated set really exercises accepted forms
}

TEST(PoolEndpointParse, VeryLongHostDoesNotExhaustTheStack) {
    std::string host(130000, 'a');
    PoolEndpoint endpoint = parsePoolEndpoint("https://" + host + ":8443", "");
    EXPECT_EQ(endpoint.host, host);
    EXPECT_EQ(endpoint.port, 8443);
    EXPECT_EQ(errorOf("https://" + host + "/x"), kUrlMessage);
}

}  // namespace
