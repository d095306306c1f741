/*
 * Tests the two steps that turn an HttpRequest into wire text. withHostHeader returns a copy
 * carrying a Host header, adding ":port" only when the port differs from the scheme's default (443
 * with TLS, 80 without), and leaves a Host the caller already set unchanged. writeRequest writes
 * the request line, the headers in name order with a Content-Length taken from the body, a blank
 * line, and then the body.
 */
#include "pool/http_request_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Tavrin::HttpRequest;

TEST(HttpRequestWriterTest, HostHeaderNamesThePortUnlessItIsTheSchemeDefault) {
    struct Case {
        uint16_t port;
        bool useTls;
        std::string host;
    };
    // The default depends on the scheme: 80 gets a suffix under TLS and 443 gets one without it.
    const Case cases[] = {
        {443, true, "pool.example"},      {8443, true, "pool.example:8443"},
        {80, true, "pool.example:80"},    {80, false, "pool.example"},
        {443, false, "pool.example:443"}, {8080, false, "pool.example:8080"},
    };
    for (const Case& c : cases) {
        const HttpRequest request =
            Tavrin::withHostHeader(HttpRequest("GET", "/"), "pool.example", c.port, c.useTls);
        EXPECT_EQ(request.getHeaders().at("Host"), c.host) << c.port << " tls=" << c.useTls;
    }
    HttpRequest own("GET", "/");
    own.addHeader("Host", "chosen.example");
    // A caller's own Host wins over the computed "pool.example:8443".
    EXPECT_EQ(Tavrin::withHostHeader(own, "pool.example", 8443, true).getHeaders().at("Host"),
              "chosen.example");
}

TEST(HttpRequestWriterTest, WritesRequestLineHeadersInNameOrderAndBody) {
    HttpRequest request("POST", "/work?x=1");
    request.addHeader("Content-Type", "application/json");
    request.addHeader("Connection", "keep-alive");
    request.setBody("{\"a\":1}");
    request = Tavrin::withHostHeader(request, "127.0.0.1", 443, true);
    std::ostringstream text;
    Tavrin::writeRequest(text, request);
    // Headers come out sorted by name. Content-Length 7 is the length of {"a":1}, and Host has no
    // port because 443 is the TLS default.
    EXPECT_EQ(text.str(),
              "POST /work?x=1 HTTP/1.1\r\n"
              "Connection: keep-alive\r\n"
              "Content-Length: 7\r\n"
              "Content-Type: application/json\r\n"
              "Host: 127.0.0.1\r\n"
              "\r\n"
              "{\"a\":1}");

    std::ostringstream bodiless;
    Tavrin::writeRequest(bodiless, HttpRequest("GET", "/"));
    // An empty body writes no Content-Length, and no Host appears because withHostHeader was not
    // applied.
    EXPECT_EQ(bodiless.str(), "GET / HTTP/1.1\r\n\r\n");
}

}  // namespace
