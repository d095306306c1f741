// The proxy reply readers without a network: what they ask for, what they accept, and what a
// refusal or a malformed reply turns into.

#include "pool/proxy_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Tavrin::ConnectReplyHeadReader;
using Tavrin::ProxyReplyError;
using Tavrin::Socks5ConnectReplyReader;
using Tavrin::Socks5ShortReplyReader;

// Feeds `bytes` in the largest pieces the reader asks for; returns what was left unread.
template <typename Reader>
std::string feed(Reader& reader, const std::string& bytes) {
    // Each piece is the smaller of what the reader still wants and what is left, so `take` never
    // gets more than it asked for (it throws `std::invalid_argument` if it does). The loop stops
    // when the reader wants nothing more, and the unread suffix is returned, so a test can check
    // that the reader stopped exactly at the end of the reply.
    std::size_t used = 0;
    while (reader.bytesWanted() > 0 && used < bytes.size()) {
        const std::size_t piece = std::min(reader.bytesWanted(), bytes.size() - used);
        reader.take(std::string_view(bytes).substr(used, piece));
        used += piece;
    }
    return bytes.substr(used);
}

// Returns the `ProxyReplyError` message, or "(no error)" if every wanted byte was taken without a
// throw. Exceptions of any other type are not caught.
template <typename Reader>
std::string errorOf(Reader& reader, const std::string& bytes) {
    try {
        feed(reader, bytes);
    } catch (const ProxyReplyError& error) {
        return error.what();
    }
    return "(no error)";
}

// Each int becomes one char, so 0xFF becomes byte 255 and zero bytes are kept. A `std::string`
// built from a `const char*` literal would stop at the first zero.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) {
        text.push_back(static_cast<char>(value));
    }
    return text;
}

// Reply lengths: IPv4 is 4 + 4 + 2 = 10 bytes, a name is 4 + 1 + 4 + 2 = 11, and IPv6 is 4 + 16 +
// 2 = 22. The pool bytes that follow each reply must come back unread.
TEST(Socks5ConnectReply, ReadsExactlyTheReplyForEachAddressType) {
    const std::string pool = "\x16\x03\x01 pool bytes";
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"IPv4", bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38})},
        {"name", bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80})},
        {"IPv6", bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socks5ConnectReplyReader reader;
        EXPECT_EQ(feed(reader, c.reply + pool), pool);
        // After a complete reply the reader asks for nothing more, which is what ends the loop in
        // `feed`.
        EXPECT_EQ(reader.bytesWanted(), 0u);
    }
}

// A refusal is reported from just the version and code bytes, as `{5, 5}` shows. The byte 72 in
// the HTTP case is the letter 'H'. An unknown address type is rejected once the four-byte head has
// been read.
TEST(Socks5ConnectReply, RefusalsAndMalformedRepliesSayWhat) {
    struct Case {
        std::string reply;
        const char* error;
    };
    const Case cases[] = {
        {bytes({5, 5}), "SOCKS5 reply 5 (connection refused by the destination)"},
        {bytes({5, 2, 0, 1}), "SOCKS5 reply 2 (connection not allowed by ruleset)"},
        {bytes({5, 4, 0, 1}), "SOCKS5 reply 4 (host unreachable)"},
        {bytes({5, 1, 0, 1}), "SOCKS5 reply 1 (general SOCKS server failure)"},
        {bytes({5, 9, 0, 1}), "SOCKS5 reply 9 (unassigned code)"},
        {"HTTP/1.1 400 Bad Request\r\n", "not a SOCKS5 reply (version byte 72)"},
        {bytes({5, 0, 0, 7, 1, 2}), "SOCKS5 reply with unknown address type 7"},
    };
    for (const Case& c : cases) {
        Socks5ConnectReplyReader reader;
        EXPECT_EQ(errorOf(reader, c.reply), c.error);
    }
}

// From `{5, 2, 9}` the reader takes only the two reply bytes and leaves 9. Method 2 is accepted
// because a password was offered.
TEST(Socks5ShortReply, MethodSelectionAndAuthentication) {
    Socks5ShortReplyReader chosen(Socks5ShortReplyReader::Kind::methodSelection, true);
    EXPECT_EQ(feed(chosen, bytes({5, 2, 9})), bytes({9}));
    EXPECT_EQ(chosen.method(), 2);

    struct Case {
        Socks5ShortReplyReader::Kind kind;
        bool offeredPassword;
        std::string reply;
        const char* error;
    };
    using Kind = Socks5ShortReplyReader::Kind;
    // The same 0xFF reply gives different messages depending on whether a password was offered.
    // Method 2 without an offer is refused. An authentication reply must have version 1 and status
    // 0.
    const Case cases[] = {
        {Kind::methodSelection, false, bytes({5, 0xFF}),
         "SOCKS5 proxy requires authentication (no user and password given)"},
        {Kind::methodSelection, true, bytes({5, 0xFF}),
         "SOCKS5 proxy accepts none of the offered authentication methods"},
        {Kind::methodSelection, false, bytes({5, 2}),
         "SOCKS5 proxy chose authentication method 2, which was not offered"},
        {Kind::methodSelection, true, bytes({4, 0}), "not a SOCKS5 proxy (version byte 4)"},
        {Kind::authentication, true, bytes({1, 1}), "SOCKS5 user/password refused (status 1)"},
        {Kind::authentication, true, bytes({5, 0}),
         "SOCKS5 authentication reply with version byte 5"},
        {Kind::authentication, true, bytes({1, 0}), "(no error)"},
    };
    for (const Case& c : cases) {
        Socks5ShortReplyReader reader(c.kind, c.offeredPassword);
        EXPECT_EQ(errorOf(reader, c.reply), c.error);
    }
}

TEST(ConnectReplyHead, StopsAtTheEmptyLineAndLeavesThePoolBytes) {
    // The pool bytes start with another empty line, so a reader that read past the end of the head
    // would swallow them, and the comparison would fail.
    const std::string pool = "\r\n\r\n\x16\x03";
    ConnectReplyHeadReader reader;
    EXPECT_EQ(feed(reader, "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n" + pool),
              pool);
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.status(), 200);
    EXPECT_EQ(reader.reason(), "Connection established");

    // Fed one byte at a time, it ends at the same place.
    ConnectReplyHeadReader byByte;
    const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
    for (const char c : head + pool) {
        // The reader signals the end of the head by wanting nothing more. Feeding stops there, so
        // none of the pool bytes are taken.
        if (byByte.bytesWanted() == 0) {
            break;
        }
        byByte.take(std::string_view(&c, 1));
    }
    EXPECT_TRUE(byByte.complete());
    EXPECT_EQ(byByte.status(), 407);
    EXPECT_EQ(byByte.reason(), "Proxy Authentication Required");
}

TEST(ConnectReplyHead, RefusesWhatIsNotAnHttpReplyAndAnOverlongHead) {
    struct Case {
        std::string reply;
        const char* error;
    };
    // No empty line ever ends this head, so only the 4096-byte limit stops it.
    const std::string longHead = "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a');
    // Each quoted text is what the reader had taken when it refused. For the SOCKS bytes that text
    // is empty.
    const Case cases[] = {
        {"SSH-2.0-OpenSSH\r\n\r\n", "not an HTTP reply: \"SSH-\""},
        {bytes({5, 0, 0, 1}), "not an HTTP reply: \"\""},
        {"HTTP/2 200\r\n\r\n", "not an HTTP reply: \"HTTP/2 2\""},
        {"HTTP/1.1 2000 OK\r\n\r\n", "not an HTTP reply: \"HTTP/1.1 2000 OK\""},
        {longHead, "HTTP reply head longer than 4096 bytes"},
    };
    for (const Case& c : cases) {
        ConnectReplyHeadReader reader;
        EXPECT_EQ(errorOf(reader, c.reply), c.error);
    }
    // A reason with control bytes is quoted without them.
    ConnectReplyHeadReader reader;
    // The escape byte 0x1b is dropped from the reason, and the printable `[2J` after it is kept.
    feed(reader, "HTTP/1.1 502 Bad\x1b[2J Gateway\r\n\r\n");
    EXPECT_EQ(reader.status(), 502);
    EXPECT_EQ(reader.reason(), "Bad[2J Gateway");
}

TEST(ProxyReplyReaders, RefuseMoreBytesThanTheyWant) {
    Socks5ConnectReplyReader socks;
    // A fresh reader wants fewer than five bytes, so five bytes at once is an argument error, not
    // a `ProxyReplyError`.
    EXPECT_THROW(socks.take(bytes({5, 0, 0, 1, 127})), std::invalid_argument);
    ConnectReplyHeadReader head;
    EXPECT_THROW(head.take("HTTP/"), std::invalid_argument);
}

}  // namespace
