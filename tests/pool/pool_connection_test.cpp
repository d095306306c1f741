#include "pool/pool_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pool/http_connect_exception.h"
#include "pool/packed_work.h"
#include "pool/pool_messages.h"
#include "tests/support/test_certificates.h"
#include "tools/pool_simulator/base64_encode.h"
#include "tools/pool_simulator/pool_simulator.h"

using namespace Tavrin;

using Common::JsonValue;
using PoolSimulation::PoolSimulator;
using PoolSimulation::PoolSimulatorOptions;

namespace {

// What a request ended with: its error class and text.
struct Outcome {
    // The kind is decided by the first catch in `attempt` that matches. The order of the catches
    // therefore matters whenever an error type matches more than one of them.
    std::string kind;  // "ok", "transport", "runtime", "other"
    std::string message;
    JsonValue reply;
};

// Only a successful request fills `reply`; every error returns a default JsonValue. An exception
// that does not derive from std::exception is not caught here, so it still reaches gtest and fails
// the test.
Outcome attempt(PoolConnection& connection, const std::string& path,
                const JsonValue& body = JsonValue(JsonValue::OBJECT)) {
    try {
        return {"ok", "", connection.request(path, body)};
    } catch (const PoolTransportError& error) {
        return {"transport", error.what(), {}};
    } catch (const std::runtime_error& error) {
        return {"runtime", error.what(), {}};
    } catch (const std::exception& error) {
        return {"other", error.what(), {}};
    }
}

// Builds the description the simulator reads for a hand-made reply. An empty `connection` is used
// below for a reply that sends no Connection header at all.
JsonValue rawFault(int status, const std::string& body,
                   const std::string& contentType = "application/json",
                   const std::string& connection = "keep-alive", const std::string& path = "*") {
    JsonValue fault(JsonValue::OBJECT);
    fault.set("fault", JsonValue("raw"));
    fault.set("path", JsonValue(path));
    // The status is widened to int64_t so that the integer constructor of JsonValue is chosen, not
    // an overload for another type.
    fault.set("status", JsonValue(int64_t{status}));
    fault.set("body", JsonValue(body));
    fault.set("content_type", JsonValue(contentType));
    fault.set("connection", JsonValue(connection));
    return fault;
}

// Only the kind and the path are given; the simulator itself produces the misbehaviour, such as
// "oversized", "hold" or "drop_during".
JsonValue namedFault(const std::string& kind, const std::string& path = "*") {
    JsonValue fault(JsonValue::OBJECT);
    fault.set("fault", JsonValue(kind));
    fault.set("path", JsonValue(path));
    return fault;
}

class PoolConnectionTest : public ::testing::Test {
  protected:
    // A new simulator is built for each test, so its connection count starts at zero and earlier
    // faults cannot leak in.
    PoolConnectionTest() : simulator(PoolSimulatorOptions{}) {}

    // The connection is plain (false) with an empty CA path, and it points at the simulator's
    // port. Default limits are the production values the tests below rely on.
    std::unique_ptr<PoolConnection> connect(PoolConnectionLimits limits = {}) {
        return std::make_unique<PoolConnection>(false, "127.0.0.1", simulator.port(), "", limits);
    }
    // Compares the simulator's connection count before and after a request, which tells a reused
    // connection apart from a reopened one.
    int64_t connections() { return simulator.stats()["connections"].getInteger(); }

    PoolSimulator simulator;
};

TEST_F(PoolConnectionTest, RequestHeadIsExactAndWorkRepliesAreStamped) {
    auto connection = connect();
    // Constructing the connection opens nothing; the socket is made on the first request.
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(connections(), 0) << "nothing is opened before the first request";

    simulator.addFault(
        rawFault(200, R"({"b":1,"a":[true]})", "application/json", "keep-alive", "/work"));
    // The keys are given out of byte order. The Content-Length checked below shows that the body
    // goes out re-serialised with sorted keys.
    const JsonValue body = JsonValue::fromString(R"({"z":1,"a":"x"})");
    const JsonValue reply = connection->request("/work", body);
    EXPECT_EQ(reply["b"].getInteger(), 1);
    // On "/work" the connection stamps its own timings into the reply object as reals, alongside
    // what the server sent.
    ASSERT_TRUE(reply["http_ms"].isReal());
    ASSERT_TRUE(reply["json_ms"].isReal());
    EXPECT_GE(reply["http_ms"].getReal(), 0.0);
    EXPECT_GE(reply["json_ms"].getReal(), 0.0);
    // Four members: "a" and "b" from the server plus the two stamps.
    EXPECT_EQ(reply.size(), 4u);

    const JsonValue head = simulator.stats()["last_request_head"];
    const std::string port = std::to_string(simulator.port());
    // The head has exactly five lines, the request line and four headers; no other header is sent.
    ASSERT_EQ(head.size(), 5u) << head.toString();
    EXPECT_EQ(head[0].getString(), "POST /work HTTP/1.1");
    EXPECT_EQ(head[1].getString(), "Connection: keep-alive");
    EXPECT_EQ(head[2].getString(), "Content-Length: 15");  // {"a":"x","z":1}
    EXPECT_EQ(head[3].getString(), "Content-Type: application/json");
    EXPECT_EQ(head[4].getString(), "Host: 127.0.0.1:" + port);
}

TEST_F(PoolConnectionTest, ShareRepliesAreReturnedAsTheyAreWithoutTimings) {
    auto connection = connect();
    simulator.addFault(rawFault(200, R"([1,{"a":2}])", "application/json", "keep-alive", "/share"));
    const JsonValue list = connection->request("/share", JsonValue(JsonValue::OBJECT));
    // A "/share" reply is passed on as it is, even when it is an array, and gets no timing stamps.
    ASSERT_TRUE(list.isArray());
    EXPECT_EQ(list.toString(), R"([1,{"a":2}])");

    simulator.addFault(
        rawFault(200, R"({"accepted":3})", "application/json", "keep-alive", "/share"));
    const JsonValue object = connection->request("/share", JsonValue(JsonValue::OBJECT));
    EXPECT_EQ(object.toString(), R"({"accepted":3})");

    // A "/work" reply must be an object to take its timings.
    simulator.addFault(rawFault(200, "[1]", "application/json", "keep-alive", "/work"));
    // A "/work" array is refused as a runtime error, not a transport one. The connection stays
    // open, which the count of 1 confirms.
    const Outcome work = attempt(*connection, "/work");
    EXPECT_EQ(work.kind, "runtime");
    EXPECT_EQ(work.message, "pool reply is not a JSON object");
    EXPECT_EQ(connections(), 1);
}

TEST_F(PoolConnectionTest, OneConnectionCarriesAtMost128Requests) {
    // Production limits: back-to-back requests share one connection; the 129th opens another.
    auto connection = connect();
    // Requests 1 to 128 go back to back; the ASSERT stops at the first failure and the streamed
    // `i` shows which request it was.
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(attempt(*connection, "/stats").kind, "ok") << i;
    }
    EXPECT_EQ(connections(), 1);
    // Request 129 goes over the cap, so the connection count rises to 2.
    ASSERT_EQ(attempt(*connection, "/stats").kind, "ok");
    EXPECT_EQ(connections(), 2);
}

// The idle and age limits are scaled down from 8 s and 30 s; the margins stay wide so that a
// loaded machine does not change the outcome.
TEST_F(PoolConnectionTest, IdleConnectionIsReplacedBeforeTheNextRequest) {
    // The idle limit is cut to 1 s. A 100 ms pause stays under it and the connection is reused. A
    // 1200 ms pause exceeds it, so the third request opens a second connection.
    PoolConnectionLimits idle;
    idle.maxIdle = std::chrono::seconds(1);
    auto connection = connect(idle);
    ASSERT_EQ(attempt(*connection, "/stats").kind, "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(attempt(*connection, "/stats").kind, "ok");
    EXPECT_EQ(connections(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(attempt(*connection, "/stats").kind, "ok");
    EXPECT_EQ(connections(), 2);
}

// The age limit is counted from when the connection opened, not from its last use. Three requests
// spaced 100 ms apart, then a 900 ms pause, take it past 1 s in total although no single pause
// reaches 1 s.
TEST_F(PoolConnectionTest, OldConnectionTakesNoNewRequestEvenWhenBusy) {
    PoolConnectionLimits age;
    age.maxAge = std::chrono::seconds(1);
    auto connection = connect(age);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(attempt(*connection, "/stats").kind, "ok");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(connections(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ASSERT_EQ(attempt(*connection, "/stats").kind, "ok");
    EXPECT_EQ(connections(), 2);
}

TEST_F(PoolConnectionTest, OnlyAReplyThatAsksToCloseClosesTheConnection) {
    auto connection = connect();
    struct Case {
        const char* name;
        std::string connectionHeader;
        bool kept;
    };
    // The simulator answers HTTP/1.1, which keeps the connection unless told otherwise.
    const Case cases[] = {
        {"close", "close", false}, {"no header", "", true}, {"other case", "Keep-Alive", true}};
    ASSERT_EQ(attempt(*connection, "/stats").kind, "ok");
    for (const Case& c : cases) {
        // A follow-up "/stats" request then adds one connection only in the case where the reply
        // closed the previous one.
        const int64_t before = connections();
        simulator.addFault(
            rawFault(200, R"({"ok":1})", "application/json", c.connectionHeader, "/share"));
        const Outcome outcome = attempt(*connection, "/share");
        EXPECT_EQ(outcome.kind, "ok") << c.name;
        EXPECT_EQ(connection->isConnected(), c.kept) << c.name;
        ASSERT_EQ(attempt(*connection, "/stats").kind, "ok");
        EXPECT_EQ(connections(), before + (c.kept ? 0 : 1)) << c.name;
    }
}

TEST_F(PoolConnectionTest, StatusesMapToRetryableOrFatalErrorsWithTheCleanedErrorText) {
    auto connection = connect();
    // Positions 5 to 8 hold a newline, a tab, DEL and a lone UTF-8 lead byte followed by a plain
    // 'e'. The cleaned text shows each of these as a single space.
    std::string longError(300, 'e');
    longError[5] = '\n';
    longError[6] = '\t';
    longError[7] = '\x7f';
    longError[8] = '\xc3';
    // The pool's error text is cut to its first 220 bytes after cleaning, here from 300 bytes.
    std::string expectedLong = longError.substr(0, 220);
    for (int i = 5; i <= 8; ++i) {
        expectedLong[i] = ' ';
    }
    // A body of exactly 1023 bytes is still read; 1024 bytes is not.
    const auto padded = [](std::size_t size) {
        std::string body = R"({"error":"big","pad":")";
        body += std::string(size - body.size() - 2, 'p') + "\"}";
        return body;
    };
    struct Case {
        int status;
        std::string body;
        const char* kind;
        std::string message;
    };
    // 5xx, 408, 429 and 301 are retryable transport errors; other 4xx statuses are fatal runtime
    // errors. The error text is appended only when the body is JSON under 1024 bytes with a
    // non-empty string "error"; otherwise the message stops after the status.
    const Case cases[] = {
        {503, R"({"error":"busy"})", "transport", "pool HTTP 503 busy"},
        {400, R"({"error":"busy"})", "runtime", "pool HTTP 400 busy"},
        {408, R"({"error":"slow"})", "transport", "pool HTTP 408 slow"},
        {429, "", "transport", "pool HTTP 429"},
        {500, "not json", "transport", "pool HTTP 500"},
        {599, R"({"error":7})", "transport", "pool HTTP 599"},
        {404, R"({"error":")" + std::string(1988, 'x') + "\"}", "runtime", "pool HTTP 404"},
        {404, padded(1023), "runtime", "pool HTTP 404 big"},
        {404, padded(1024), "runtime", "pool HTTP 404"},
        {403, R"({"error":")" + longError + "\"}", "runtime", "pool HTTP 403 " + expectedLong},
        // A redirect is not followed, and the pool is not taken to have refused anything.
        {301, R"({"error":""})", "transport", "pool HTTP 301 redirect not followed"},
        {499, "[]", "runtime", "pool HTTP 499"},
    };
    for (const Case& c : cases) {
        // Each case replaces the reply for "/share" with its own status and body, on the same open
        // connection.
        simulator.addFault(rawFault(c.status, c.body, "application/json", "keep-alive", "/share"));
        const Outcome outcome = attempt(*connection, "/share");
        EXPECT_EQ(outcome.kind, c.kind) << c.status;
        EXPECT_EQ(outcome.message, c.message) << c.status;
    }
    // The connection itself stayed usable all along.
    EXPECT_EQ(connections(), 1);
}

TEST_F(PoolConnectionTest, SizeBoundAndMissingBodies) {
    auto connection = connect();
    // A valid JSON body of exactly 4194304 bytes is accepted; the simulator's oversized reply
    // (one byte more) is refused without being retried.
    std::string largest = R"({"pad":")";
    // The prefix `{"pad":"` and the closing `"}` are counted, so the whole body is exactly 4194304
    // bytes.
    largest += std::string(4194304 - largest.size() - 2, 'q') + "\"}";
    simulator.addFault(rawFault(200, largest, "application/json", "keep-alive", "/share"));
    EXPECT_EQ(attempt(*connection, "/share").kind, "ok");

    // On "/work" an oversized reply is fatal, with a short message.
    simulator.addFault(namedFault("oversized", "/work"));
    Outcome outcome = attempt(*connection, "/work");
    EXPECT_EQ(outcome.kind, "runtime");
    EXPECT_EQ(outcome.message, "oversized pool response");

    // The same reply to "/share" is no refusal of the shares: it cannot be read, so the batch is
    // sent again like after a reply cut short.
    simulator.addFault(namedFault("oversized", "/share"));
    // On "/share" the same reply is a transport error naming the status, the path and the
    // 4194304-byte limit, so the shares are sent again.
    outcome = attempt(*connection, "/share");
    EXPECT_EQ(outcome.kind, "transport");
    EXPECT_EQ(outcome.message,
              "pool HTTP 200 reply to /share is too large to read (over 4194304 bytes)");

    // Without Content-Length the body cannot be told from what follows it: a reply the miner
    // cannot read, which is retried.
    JsonValue noLength = rawFault(200, R"({"a":1})", "application/json", "keep-alive", "/share");
    // Asks the simulator to leave Content-Length out of this reply's head.
    noLength.set("omit_content_length", JsonValue(true));
    simulator.addFault(noLength);
    outcome = attempt(*connection, "/share");
    EXPECT_EQ(outcome.kind, "transport");
    EXPECT_EQ(outcome.message, "pool reply without Content-Length");

    // A malformed body on "/work" is retryable, and the JSON parser's own text follows the prefix
    // naming the status and the path.
    simulator.addFault(namedFault("malformed_json", "/work"));
    outcome = attempt(*connection, "/work");
    EXPECT_EQ(outcome.kind, "transport");
    EXPECT_EQ(
        outcome.message,
        "pool HTTP 200 reply to /work is not JSON: Unable to parse: unexpected end of stream");
}

TEST_F(PoolConnectionTest, TransportFailuresAreRetryable) {
    PoolConnectionLimits quick;
    // With a 300 ms silence bound, "hold" fails fast. The 5 s check below would catch a connection
    // that waited for a production-length bound instead.
    quick.silenceTimeout = std::chrono::milliseconds(300);
    auto connection = connect(quick);
    const char* kinds[] = {"drop_before", "drop_during", "hold"};
    // Each of the three kinds must leave the connection closed. The next "/stats" request then
    // proves that the connection reconnects by itself.
    for (const char* kind : kinds) {
        simulator.addFault(namedFault(kind, "/share"));
        const auto started = std::chrono::steady_clock::now();
        const Outcome outcome = attempt(*connection, "/share");
        EXPECT_EQ(outcome.kind, "transport") << kind << ": " << outcome.message;
        EXPECT_FALSE(connection->isConnected()) << kind;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << kind;
        // The next request simply reconnects.
        EXPECT_EQ(attempt(*connection, "/stats").kind, "ok") << kind;
    }
    // A held reply ends with the silence-timeout text, the same one seen in the slow-reply tests.
    simulator.addFault(namedFault("hold", "/share"));
    EXPECT_EQ(attempt(*connection, "/share").message,
              "HTTP request timed out waiting for a response");

    // Nobody listening: the connect failure is retryable too.
    const uint16_t port = simulator.port();
    // The port is saved before the simulator stops, so the new connection dials a port with no
    // listener behind it.
    simulator.stop();
    PoolConnection closed(false, "127.0.0.1", port, "");
    EXPECT_EQ(attempt(closed, "/work").kind, "transport");
}

// Builds a packed work envelope from metadata and record bytes for the cases below, by calling
// packWorkEnvelope.
std::string lengthPrefixed(const std::string& metadata, const std::string& records) {
    return packWorkEnvelope(metadata, records);
}

TEST_F(PoolConnectionTest, PackedAndBase64RepliesGiveTheSameRecords) {
    auto connection = connect();
    // Two records filled with a varying byte pattern, so that a swap or a shift between the two
    // encodings would show up.
    std::string records(2 * kWorkRecordSize, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i] = static_cast<char>((i * 31) >> 3);
    }
    const std::string metadata =
        R"({"count":2,"difficulty":4,"height":7,"job":"b-1","protocol":"qor-presigned-v2"})";
    // Sent with kPackedWorkContentType on "/work", the reply is read as an envelope, and the raw
    // records appear as the string "packed_work".
    simulator.addFault(rawFault(200, lengthPrefixed(metadata, records), kPackedWorkContentType,
                                "keep-alive", "/work"));
    JsonValue packed = connection->request("/work", JsonValue(JsonValue::OBJECT));
    EXPECT_EQ(packed["packed_work"].getString().size(), records.size());
    EXPECT_TRUE(packed.contains("http_ms"));

    JsonValue asJson = JsonValue::fromString(metadata);
    // The same records are base64-encoded in a JSON "work" member; this path adds no
    // "packed_work".
    asJson.set("work", JsonValue(PoolSimulation::base64Encode(records)));
    simulator.addFault(rawFault(200, asJson.toString(), "application/json", "keep-alive", "/work"));
    JsonValue json = connection->request("/work", JsonValue(JsonValue::OBJECT));
    EXPECT_FALSE(json.contains("packed_work"));

    // Both forms give back the same bytes, and takePresignedRecords removes the record member from
    // each.
    EXPECT_EQ(takePresignedRecords(packed, 2), records);
    EXPECT_EQ(takePresignedRecords(json, 2), records);
    packed.erase("http_ms");
    packed.erase("json_ms");
    json.erase("http_ms");
    json.erase("json_ms");
    // Once the records and the timing stamps are removed, the two replies serialise identically.
    EXPECT_EQ(packed.toString(), json.toString());
}

TEST_F(PoolConnectionTest, EnvelopeErrorsAreFatalAndTheEnvelopeNeedsItsExactContentTypeAndPath) {
    auto connection = connect();
    const std::string metadata = R"({"count":1})";
    std::string tooLong = std::string("\x00\x00\x40\x01", 4) + std::string(20000, ' ');
    struct Case {
        const char* name;
        std::string body;
        std::string contentType;
        std::string path;
        const char* kind;
        std::string message;
    };
    // An envelope under any other content type, or to "/share", is read as JSON and is not: a
    // reply the miner cannot read, retried like a transport fault.
    const std::string notJson = "pool HTTP 200 reply to /work is not JSON: Unable to parse";
    const Case cases[] = {
        {"three bytes", std::string(3, '\0'), kPackedWorkContentType, "/work", "runtime",
         "short packed work envelope"},
        {"zero length", std::string(4, '\0'), kPackedWorkContentType, "/work", "runtime",
         "Unable to parse: unexpected end of stream"},
        {"metadata over 16384", tooLong, kPackedWorkContentType, "/work", "runtime",
         "invalid packed work metadata"},
        {"metadata past the end", std::string("\x00\x00\x00\x20", 4) + metadata,
         kPackedWorkContentType, "/work", "runtime", "invalid packed work metadata"},
        {"metadata array", lengthPrefixed("[1]", "rec"), kPackedWorkContentType, "/work", "runtime",
         "packed work metadata is not a JSON object"},
        {"parameters in the content type", lengthPrefixed(metadata, "rec"),
         "application/x-qor-work; v=1", "/work", "transport", notJson},
        {"JSON content type", lengthPrefixed(metadata, "rec"), "application/json", "/work",
         "transport", notJson},
        {"envelope to /share", lengthPrefixed(metadata, "rec"), kPackedWorkContentType, "/share",
         "transport", "pool HTTP 200 reply to /share is not JSON: Unable to parse"},
    };
    // Every case reuses one connection; the count of 1 at the end shows that no case closed it.
    for (const Case& c : cases) {
        simulator.addFault(rawFault(200, c.body, c.contentType, "keep-alive", c.path));
        const Outcome outcome = attempt(*connection, c.path);
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
    }
    // JSON with a charset parameter is still JSON.
    simulator.addFault(
        rawFault(200, R"({"a":1})", "application/json; charset=utf-8", "keep-alive", "/work"));
    // Only the media type decides: a charset parameter on application/json still reads as JSON,
    // unlike a parameter on the envelope type.
    EXPECT_EQ(attempt(*connection, "/work").reply["a"].getInteger(), 1);
    // None of this broke the connection.
    EXPECT_EQ(connections(), 1);
}

// Uses its own TLS simulator with a localhost certificate signed by the test CA, and its own
// untrusted simulator, outside the plain fixture.
TEST(PoolConnectionTls, VerifiedTlsWorksThroughTheFactoryAndBadTrustFailsAtConstruction) {
    TestSupport::TestCertificates certificates;
    PoolSimulatorOptions options;
    options.certificateFile = certificates.localhostServer().certificateFile;
    options.privateKeyFile = certificates.localhostServer().privateKeyFile;
    PoolSimulator simulator(options);
    ASSERT_TRUE(simulator.usesTls());

    const ConnectionFactory factory = makeConnectionFactory(
        PoolEndpoint{true, "127.0.0.1", simulator.port(), certificates.caFile()});
    // A copy of the factory still builds connections; each call returns a new, not-yet-connected
    // object.
    const ConnectionFactory copy = factory;
    auto first = copy();
    auto second = factory();
    EXPECT_NE(first.get(), second.get());
    EXPECT_FALSE(first->isConnected());
    const JsonValue stats = first->request("/stats", JsonValue(JsonValue::OBJECT));
    // The first request completes a verified handshake, and the simulator counts no handshake
    // failures.
    EXPECT_EQ(stats["tls_handshake_failures"].getInteger(), 0);
    // A second request reuses the same TLS connection, so the count stays at 1.
    EXPECT_EQ(first->request("/stats", JsonValue(JsonValue::OBJECT))["connections"].getInteger(),
              1);

    // A certificate from another CA is refused at the handshake: retryable like any transport
    // fault.
    PoolSimulatorOptions untrustedOptions;
    untrustedOptions.certificateFile = certificates.untrustedServer().certificateFile;
    untrustedOptions.privateKeyFile = certificates.untrustedServer().privateKeyFile;
    PoolSimulator untrusted(untrustedOptions);
    // The trust store is the test CA, but the server's certificate comes from another CA, so the
    // handshake fails.
    PoolConnection refused(true, "127.0.0.1", untrusted.port(), certificates.caFile());
    const Outcome outcome = attempt(refused, "/work");
    EXPECT_EQ(outcome.kind, "transport");
    // rfind at position 0 checks that the message begins with this prefix; the rest of the text
    // comes from the TLS library.
    EXPECT_EQ(outcome.message.rfind("SSL connection failed: ", 0), 0u) << outcome.message;

    // A CA file that cannot be loaded fails when the connection is made, not as a transport error.
    const ConnectionFactory broken = makeConnectionFactory(
        PoolEndpoint{true, "127.0.0.1", simulator.port(), certificates.missingFile()});
    // The catches are ordered so that a PoolTransportError is caught, and reported, before the
    // ConnectException clause can see it.
    try {
        broken();
        FAIL() << "a missing CA file must fail";
    } catch (const PoolTransportError&) {
        FAIL() << "the factory never throws PoolTransportError";
    } catch (const Tavrin::ConnectException& error) {
        EXPECT_EQ(std::string(error.what())
                      .rfind("Failed to initialize SSL context: load_verify_file", 0),
                  0u)
            << error.what();
    }
}

}  // namespace
