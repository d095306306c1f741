/*
 * Tests HttpParser::receiveResponse, which reads one reply from a std::istream into an
 * HttpResponse. The tests cover status-line forms, how header names and values are stored,
 * Content-Length framing, line and head size limits with their exact messages, and the skipping of
 * interim 1xx replies. They also cover the separate body bounds for success and error statuses,
 * codings that cannot be framed, and the keep-alive decision. Most tests run a table of cases
 * through the parse helper and tag each expectation with the case's name or text, so a failure
 * names its case. Errors are caught as std::runtime_error and compared by their whole message.
 */
#include "pool/http_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using Tavrin::HttpParser;
using Tavrin::HttpResponse;

// A fresh parser is built for each call, so no success or error body bound is set. Any exception
// from the parser reaches the caller.
HttpResponse parse(const std::string& text) {
    std::istringstream stream(text);
    HttpResponse response;
    HttpParser().receiveResponse(stream, response);
    return response;
}

// Each line has a distinct name (X-Header-0, X-Header-1, …), so every line adds its own entry and
// count equals the stored header count.
std::string headerLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "X-Header-" + std::to_string(i) + ": v\r\n";
    }
    return lines;
}

TEST(HttpParserTest, ReadsStatusHeadersAndBody) {
    // Leading blanks and tabs are trimmed from a value but trailing ones are kept. A value of only
    // blanks stays as it was. A line with no colon is dropped. Names that differ only in case
    // collapse into one entry, and the later value wins. The body takes only Content-Length bytes.
    const HttpResponse response = parse(
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type:  x\r\n"
        "X-Tabbed:\t\t value with trailing  \r\n"
        "X-Blank:   \r\n"
        "no colon here\r\n"
        "X-Twice: first\r\n"
        "x-twice: second\r\n"
        "Content-Length: 5\r\n"
        "\r\n"
        "hello and more");
    EXPECT_EQ(response.getStatus(), 503);
    EXPECT_EQ(response.getHeader("content-type"), "x");
    EXPECT_EQ(response.getHeader("x-tabbed"), "value with trailing  ");
    EXPECT_EQ(response.getHeader("x-blank"), "   ");  // only blanks: kept as it was
    EXPECT_EQ(response.getHeader("x-twice"), "second");
    // Lookups are case-sensitive on stored lowercase names, so the header's original spelling no
    // longer matches.
    EXPECT_FALSE(response.hasHeader("Content-Type"));
    EXPECT_FALSE(response.hasHeader("no colon here"));
    // Content-Length 5 takes "hello"; " and more" is left unread in the stream.
    EXPECT_EQ(response.getBody(), "hello");
}

TEST(HttpParserTest, StatusLineForms) {
    struct Case {
        std::string line;
        int status;
    };
    // Only the second space-separated token is used as the status. A reason phrase is optional,
    // and a bare line feed ends a line as well as CRLF does.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.0 404\n", 404},  // no reason phrase, bare line feed
        {"HTTP/1.1 429 Too Many\r\n", 429},
        {"ANYTHING 302 x y z\r\n", 302},  // protocol and reason are ignored
    };
    for (const Case& c : cases) {
        // The appended "\r\n" is the blank line that closes the head; without it the parser
        // reports a cut head.
        EXPECT_EQ(parse(c.line + "\r\n").getStatus(), c.status) << c.line;
    }
}

TEST(HttpParserTest, ABodyNeedsContentLength) {
    struct Case {
        std::string headers;
        std::string body;
    };
    const Case cases[] = {
        {"", ""},                              // no length: bytes after the head are ignored
        {"Content-Length: nonsense\r\n", ""},  // unreadable length counts as 0
        {"Content-Length: 0\r\n", ""},
        {"Content-Length: 3\r\n", "abc"},
        {"CONTENT-LENGTH: 4\r\n", "abcd"},
    };
    for (const Case& c : cases) {
        // "abcdef" follows every head. Content-Length 3 takes "abc", and the uppercase header name
        // shows the length is found case-insensitively.
        EXPECT_EQ(parse("HTTP/1.1 200 OK\r\n" + c.headers + "\r\nabcdef").getBody(), c.body)
            << c.headers;
    }
}

TEST(HttpParserTest, LimitsAndMalformedReplies) {
    // A line's limit counts every character before the line feed, the carriage return included.
    const std::string longestLine = "X-Long: " + std::string(8192 - 8 - 1, 'a') + "\r";
    // "X-Long: " is 8 characters, plus 8183 'a' and the CR gives 8192, the longest line accepted.
    ASSERT_EQ(longestLine.size(), 8192u);
    // The stored value is 8183 characters long, so the CR before the line feed is stripped and not
    // kept in the value.
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\n" + longestLine + "\n\r\n").getHeader("x-long").size(),
              8192u - 8 - 1);
    // 99 header lines are accepted; the 100-line case below is refused.
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\n" + headerLines(99) + "\r\n").getHeaders().size(), 99u);

    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::string headerKilobyte = "X-Big: " + std::string(1000, 'b') + "\r\n";
    std::string manyKilobytes;
    for (int i = 0; i < 66; ++i) {
        manyKilobytes += "X-" + std::to_string(i) + headerKilobyte.substr(5);
    }
    // "line of 8193" has 8 + 8184 + CR = 8193 characters before its line feed, one past the
    // longest accepted. A Content-Length of 50000001 is refused before any body is read. Ten
    // announced bytes with only five present fail while reading the body.
    const Case cases[] = {
        {"line of 8193", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(8192 - 8, 'a') + "\r\n\r\n",
         "HTTP line too large"},
        {"status line too long", "HTTP/1.1 200 " + std::string(9000, 'r') + "\r\n\r\n",
         "HTTP line too large"},
        {"100 header lines", "HTTP/1.1 200 OK\r\n" + headerLines(100) + "\r\n",
         "HTTP headers too large"},
        {"over 65536 header bytes", "HTTP/1.1 200 OK\r\n" + manyKilobytes + "\r\n",
         "HTTP headers too large"},
        {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 50000001\r\n\r\n",
         "HTTP body too large"},
        {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
         "Failed to read complete HTTP body"},
        // A head that ends before its closing blank line is not a reply, whatever it held.
        {"head cut inside the headers", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Cut: ab",
         "Failed to read HTTP response headers"},
        {"head cut after the status line", "HTTP/1.1 200 OK\r\n",
         "Failed to read HTTP response headers"},
        {"head cut after a header line", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n",
         "Failed to read HTTP response headers"},
        {"head cut inside the closing line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r",
         "Failed to read HTTP response headers"},
        {"interim reply and nothing after it", "HTTP/1.1 100 Continue\r\n\r\n",
         "Failed to read HTTP response line"},
        {"interim head cut", "HTTP/1.1 100 Continue\r\n", "Failed to read HTTP response headers"},
        {"nothing", "", "Failed to read HTTP response line"},
        {"status line without line feed", "HTTP/1.1 200 OK", "Failed to read HTTP response line"},
        {"empty status line", "\nHTTP/1.1 200 OK\r\n\r\n", "Failed to read HTTP response line"},
        {"no space", "HTTP/1.1\r\n\r\n", "Invalid HTTP response line"},
    };
    // Every case must throw; ADD_FAILURE records an accepted text without stopping the loop.
    for (const Case& c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
}

// Interim 1xx replies, including their headers, are read and thrown away before the final reply.
// Up to kMaxInterimReplies of them in a row are allowed.
TEST(HttpParserTest, InterimRepliesBeforeTheRealOneAreSkipped) {
    struct Case {
        const char* name;
        std::string interim;
    };
    const Case cases[] = {
        {"none", ""},
        {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"with headers", "HTTP/1.1 100 Continue\r\nX-Note: wait\r\n\r\n"},
        {"102 and 103",
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"},
        {"sixteen",
         [] {
             std::string text;
             for (int i = 0; i < Tavrin::HttpParser::kMaxInterimReplies; ++i) {
                 text += "HTTP/1.1 100 Continue\r\n\r\n";
             }
             return text;
         }()},
    };
    for (const Case& c : cases) {
        // Every case ends in the same final reply, so any difference in the result could only come
        // from the interim part.
        const HttpResponse response =
            parse(c.interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        EXPECT_EQ(response.getStatus(), 200) << c.name;
        EXPECT_EQ(response.getBody(), "{}") << c.name;
        EXPECT_FALSE(response.hasHeader("x-note")) << c.name;  // interim headers are dropped
        EXPECT_FALSE(response.hasHeader("link")) << c.name;
    }

    // 101 would switch protocols: it is a final status here, not something to skip.
    EXPECT_EQ(parse("HTTP/1.1 101 Switching\r\n\r\nHTTP/1.1 200 OK\r\n\r\n").getStatus(), 101);
    // An endless run of interim replies is cut off.
    std::string many;
    // The <= condition builds kMaxInterimReplies + 1 interim replies, one past the limit, so the
    // error is raised before the final 200 is reached.
    for (int i = 0; i <= Tavrin::HttpParser::kMaxInterimReplies; ++i) {
        many += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    try {
        parse(many + "HTTP/1.1 200 OK\r\n\r\n");
        ADD_FAILURE() << "17 interim replies accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Too many interim HTTP responses");
    }
}

// setMaxSuccessBodyLength applies only to status 200. It is checked against the announced
// Content-Length, so the reply is refused without reading the body.
TEST(HttpParserTest, ASuccessOverItsBoundIsRefusedBeforeItsBody) {
    const auto parseWithBound = [](const std::string& text) {
        std::istringstream stream(text);
        HttpResponse response;
        HttpParser parser;
        parser.setMaxSuccessBodyLength(4);
        parser.receiveResponse(stream, response);
        return response;
    };
    // At the bound, and any status but 200 whatever its length, are read as usual.
    EXPECT_EQ(parseWithBound("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd").getBody(), "abcd");
    EXPECT_EQ(parseWithBound("HTTP/1.1 503 x\r\nContent-Length: 6\r\n\r\nabcdef").getBody(),
              "abcdef");
    // One byte over: refused although the body never arrives (nothing after the head).
    EXPECT_THROW(parseWithBound("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"),
                 Tavrin::SuccessBodyTooLarge);
    // The bound is still applied after an interim reply has been skipped.
    EXPECT_THROW(parseWithBound("HTTP/1.1 100 Continue\r\n\r\n"
                                "HTTP/1.1 200 OK\r\nContent-Length: 49000000\r\n\r\n"),
                 Tavrin::SuccessBodyTooLarge);
    // The general limit keeps its own message, checked first.
    try {
        // 50000001 is past both limits. Catching SuccessBodyTooLarge ahead of runtime_error shows
        // which check ran first.
        parseWithBound("HTTP/1.1 200 OK\r\nContent-Length: 50000001\r\n\r\n");
        ADD_FAILURE() << "accepted";
    } catch (const Tavrin::SuccessBodyTooLarge&) {
        ADD_FAILURE() << "the general limit comes first";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "HTTP body too large");
    }
}

// The status must be exactly three digits with no sign. The error quotes a cleaned, shortened copy
// of the status line.
TEST(HttpParserTest, AStatusThatIsNotThreeDigitsIsRefusedWithTheLineQuoted) {
    struct Case {
        std::string line;
        std::string message;
    };
    // In the last case the ESC and BEL bytes are dropped. "HTTP/1.1 " (9) plus "[2J" (3) makes 12
    // printable characters, so 28 'z' fill the quote to 40.
    const Case cases[] = {
        {"HTTP/1.1 OK 200", "invalid HTTP status line: HTTP/1.1 OK 200"},
        {"HTTP/1.1 99999999999 Big", "invalid HTTP status line: HTTP/1.1 99999999999 Big"},
        {"HTTP/1.1 20 OK", "invalid HTTP status line: HTTP/1.1 20 OK"},
        {"HTTP/1.1 +200 OK", "invalid HTTP status line: HTTP/1.1 +200 OK"},
        // Only printable bytes are quoted, and no more than 40 of them.
        {"HTTP/1.1 \x1b[2J\x07" + std::string(60, 'z'),
         "invalid HTTP status line: HTTP/1.1 [2J" + std::string(40 - 12, 'z')},
    };
    for (const Case& c : cases) {
        try {
            parse(c.line + "\r\n\r\n");
            ADD_FAILURE() << c.line << ": accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// setMaxErrorBodyRead(8) caps how much of a non-200 body is read. isReadWhole turns false whenever
// the body announced was not fully taken.
TEST(HttpParserTest, ErrorBodiesAreReadOnlyUpToTheirBound) {
    const auto parseWithBound = [](const std::string& text) {
        std::istringstream stream(text);
        HttpResponse response;
        HttpParser parser;
        parser.setMaxErrorBodyRead(8);
        parser.receiveResponse(stream, response);
        return response;
    };
    struct Case {
        const char* name;
        std::string reply;
        std::string body;
        bool whole;
    };
    const Case cases[] = {
        {"error body at the bound", "HTTP/1.1 503 x\r\nContent-Length: 8\r\n\r\n12345678",
         "12345678", true},
        {"error body over the bound", "HTTP/1.1 503 x\r\nContent-Length: 12\r\n\r\n123456789012",
         "12345678", false},
        // A body the server only announces is not waited for beyond the bound.
        {"49 MB announced", "HTTP/1.1 404 x\r\nContent-Length: 49000000\r\n\r\n123456789",
         "12345678", false},
        // Past the general limit too: the bound is all that is read, the status stays usable.
        {"over the general limit", "HTTP/1.1 500 x\r\nContent-Length: 60000000\r\n\r\n12345678",
         "12345678", false},
        {"success is not bounded", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n123456789012",
         "123456789012", true},
    };
    // Each row checks both the bytes kept and whether the parser counts the body as fully read.
    for (const Case& c : cases) {
        const HttpResponse response = parseWithBound(c.reply);
        EXPECT_EQ(response.getBody(), c.body) << c.name;
        EXPECT_EQ(response.isReadWhole(), c.whole) << c.name;
    }
}

// On a 200, a chunked coding is refused wherever it appears in a comma-separated Transfer-Encoding
// list and in any case, even alongside Content-Length. Any other coding is refused, and the error
// quotes the header.
TEST(HttpParserTest, BodiesThatCannotBeFramedAreRefusedOrMarked) {
    struct Refused {
        std::string head;
        std::string message;
    };
    const Refused refused[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "chunked replies are not supported"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 5\r\n\r\n",
         "chunked replies are not supported"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
         "transfer-encoded replies are not supported (Transfer-Encoding: gzip)"},
    };
    for (const Refused& c : refused) {
        try {
            // The chunked-looking text after each head is never read as a body; these cases must
            // fail on the head alone.
            parse(c.head + "5\r\nhello\r\n0\r\n\r\n");
            ADD_FAILURE() << c.head << ": accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }

    struct Marked {
        const char* name;
        std::string head;
        int status;
        bool whole;
    };
    // Error statuses and unframeable lengths still yield a status, with an empty body and
    // isReadWhole false. Identity coding counts as no coding. 204 and 304 are always whole and
    // bodiless, even with a Content-Length.
    const Marked marked[] = {
        // The status of an error reply is still wanted, whatever its body.
        {"chunked error", "HTTP/1.1 503 x\r\nTransfer-Encoding: chunked\r\n\r\n", 503, false},
        {"identity coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n", 200, true},
        {"no length", "HTTP/1.1 200 OK\r\n\r\n", 200, false},
        {"unreadable length", "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n", 200, false},
        {"length with a tail", "HTTP/1.1 200 OK\r\nContent-Length: 2e3\r\n\r\n", 200, false},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 200, false},
        {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, true},
        // These never have a body.
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", 204, true},
        {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", 304, true},
    };
    for (const Marked& c : marked) {
        const HttpResponse response = parse(c.head + "5\r\nhello\r\n0\r\n\r\n");
        EXPECT_EQ(response.getStatus(), c.status) << c.name;
        EXPECT_EQ(response.getBody(), "") << c.name;
        EXPECT_EQ(response.isReadWhole(), c.whole) << c.name;
    }
}

// HTTP/1.1 keeps the connection by default, while HTTP/1.0 and an unknown version close it.
// Connection tokens are matched whole and case-insensitively, and close overrides keep-alive. A
// 101 never keeps the connection.
TEST(HttpParserTest, TheConnectionIsKeptAsTheVersionAndConnectionHeaderSay) {
    struct Case {
        std::string statusLine;
        std::string headers;
        bool kept;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", "Connection: keep-alive\r\n", true},
        {"HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", true},
        {"HTTP/1.1 200 OK", "", true},
        {"HTTP/1.1 200 OK", "Connection: TE, Keep-Alive\r\n", true},
        {"HTTP/1.1 200 OK", "Connection: closed\r\n", true},  // a token, not a prefix
        {"HTTP/1.1 200 OK", "Connection: close\r\n", false},
        {"HTTP/1.1 200 OK", "Connection: CLOSE\r\n", false},
        {"HTTP/1.1 200 OK", "Connection: keep-alive , close\r\n", false},
        {"HTTP/1.0 200 OK", "", false},
        {"HTTP/1.0 200 OK", "Connection: keep-alive\r\n", true},
        {"HTTP/1.0 200 OK", "Connection: Keep-Alive, close\r\n", false},
        {"ANYTHING 200 OK", "", false},  // no version known: only an explicit keep-alive keeps
        {"HTTP/1.1 101 Switching", "Connection: upgrade\r\n", false},
    };
    for (const Case& c : cases) {
        const HttpResponse response =
            parse(c.statusLine + "\r\n" + c.headers + "Content-Length: 2\r\n\r\n{}");
        EXPECT_EQ(response.keepsConnection(), c.kept) << c.statusLine << " / " << c.headers;
    }
    // A reply not read whole never keeps its connection, whatever it says.
    EXPECT_FALSE(parse("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n{}").keepsConnection());
}

}  // namespace
