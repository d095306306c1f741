/*
 * Tests parseWebConfig, parseDuration and readWebConfig: every accepted key, the defaults for
 * absent keys or an empty text, an error naming each rejected input, and failures of the file
 * itself or of the TLS files it names. Texts are parsed against a base directory; relative TLS
 * paths are joined to it and absolute ones are kept. parseWebConfig accepts TLS paths that do not
 * exist, as the first test shows. readWebConfig prefixes every error with the file's path and also
 * loads the certificate, key and CA files, so it reports problems that parsing alone lets pass.
 */
#include "monitoring/web_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/monitoring/bcrypt_hash.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using Monitoring::ClientAuth;
using Monitoring::parseDuration;
using Monitoring::parseWebConfig;
using Monitoring::readWebConfig;
using Monitoring::TlsVersion;
using Monitoring::WebConfigError;

// Returns the message of the WebConfigError that parsing throws, or (no error) when parsing
// succeeds, so a case that wrongly passes shows in the failure output rather than ending the test.
// Other exceptions propagate.
std::string errorOf(const std::string& text) {
    try {
        parseWebConfig(text, "");
    } catch (const WebConfigError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(WebConfig, ReadsEveryKey) {
    // The password must be in bcrypt form; the hash comes back unchanged and is compared below.
    const std::string hash = MonitoringTest::bcryptHash("secret");
    const Monitoring::WebConfig config = parseWebConfig(
        "tls_server_config:\n"
        "  cert_file: server.crt\n"
        "  key_file: /etc/keys/server.key\n"
        "  client_auth_type: RequireAndVerifyClientCert\n"
        "  client_ca_file: clients.pem\n"
        "  min_version: TLS13\n"
        "  max_version: TLS13\n"
        "http_server_config:\n"
        "  headers:\n"
        "    Strict-Transport-Security: max-age=31536000\n"
        "    X-Content-Type-Options: nosniff\n"
        "basic_auth_users:\n"
        "  prometheus: " +
            hash +
            "\n"
            "rate_limit:\n"
            "  interval: 1s\n"
            "  burst: 5\n",
        "/etc/qor");
    ASSERT_TRUE(config.tls.has_value());
    // cert_file is relative and is joined to the base /etc/qor; the absolute key_file is kept as
    // written.
    EXPECT_EQ(config.tls->certFile, "/etc/qor/server.crt");
    EXPECT_EQ(config.tls->keyFile, "/etc/keys/server.key");
    EXPECT_EQ(config.tls->clientAuth, ClientAuth::requireAndVerify);
    EXPECT_EQ(config.tls->clientCaFile, "/etc/qor/clients.pem");
    EXPECT_EQ(config.tls->minVersion, TlsVersion::tls13);
    EXPECT_EQ(config.tls->maxVersion, TlsVersion::tls13);
    ASSERT_EQ(config.headers.size(), 2u);
    EXPECT_EQ(config.headers[0].first, "Strict-Transport-Security");
    EXPECT_EQ(config.headers[0].second, "max-age=31536000");
    EXPECT_EQ(config.users.at("prometheus"), hash);
    EXPECT_EQ(config.rateLimit.interval, 1s);
    EXPECT_EQ(config.rateLimit.burst, 5u);
}

TEST(WebConfig, DefaultsAndAnEmptyFile) {
    // An empty text is a valid configuration: no TLS, no passwords, no headers, and a rate limit
    // that is still on at its defaults.
    const Monitoring::WebConfig empty = parseWebConfig("", "");
    EXPECT_FALSE(empty.tls.has_value());
    EXPECT_TRUE(empty.users.empty());
    EXPECT_TRUE(empty.headers.empty());
    EXPECT_EQ(empty.rateLimit.interval, 4ms);
    EXPECT_EQ(empty.rateLimit.burst, 250u);

    const Monitoring::WebConfig tls =
        parseWebConfig("tls_server_config:\n  cert_file: a\n  key_file: b\n", "");
    ASSERT_TRUE(tls.tls.has_value());
    // Only the two required files are given: no client certificates, TLS 1.2 as the floor and no
    // ceiling.
    EXPECT_EQ(tls.tls->clientAuth, ClientAuth::none);
    EXPECT_EQ(tls.tls->minVersion, TlsVersion::tls12);
    EXPECT_FALSE(tls.tls->maxVersion.has_value());
}

TEST(WebConfig, AcceptsTheThreeBcryptNames) {
    // Each of the three bcrypt version prefixes is accepted and the stored hash comes back
    // unchanged.
    for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
        const std::string hash = MonitoringTest::bcryptHash("pw", prefix);
        EXPECT_EQ(parseWebConfig("basic_auth_users:\n  u: " + hash + "\n", "").users.at("u"), hash);
    }
}

TEST(WebConfig, EachProblemIsNamed) {
    const std::string hash = MonitoringTest::bcryptHash("pw");
    // Each case pairs a text with a fragment that its message must contain. Matching uses find, so
    // the message may carry more context. A bcrypt hash is 60 characters, so substr(0, 59) tests
    // the length as well as the prefix.
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"tls_server_config: [\n", "not valid YAML"},
        {"unknown_key: 1\n", "unknown key unknown_key"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: []\n",
         "unknown key tls_server_config.cipher_suites"},
        {"tls_server_config:\n  cert_file: a\n", "needs cert_file and key_file"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS11\n",
         "min_version TLS11: TLS12 or TLS13"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n"
         "  max_version: TLS12\n",
         "max_version is below min_version"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Maybe\n",
         "client_auth_type Maybe"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n"
         "  client_auth_type: RequireAndVerifyClientCert\n",
         "needs client_ca_file"},
        {"basic_auth_users:\n  u: plaintext\n", "password of u is not a bcrypt hash"},
        {"basic_auth_users:\n  u: $1$abc$def\n", "password of u is not a bcrypt hash"},
        {"basic_auth_users:\n  u: " + hash.substr(0, 59) + "\n", "not a bcrypt hash"},
        {"http_server_config:\n  headers:\n    Set-Cookie: a=b\n",
         "header Set-Cookie may not be set"},
        {"http_server_config:\n  http2: true\n", "unknown key http_server_config.http2"},
        {"rate_limit:\n  interval: fast\n", "duration fast"},
        {"rate_limit:\n  burst: -1\n", "rate_limit.burst -1"},
        {"rate_limit:\n  interval: 1s\n  burst: 0\n", "burst must be at least 1"},
        {"- a list\n", "is not a mapping"},
    };
    for (const auto& entry : cases) {
        // errorOf runs a second time only to print the real message when the fragment is missing.
        EXPECT_NE(errorOf(entry.text).find(entry.problem), std::string::npos)
            << entry.text << " -> " << errorOf(entry.text);
    }
}

TEST(WebConfig, Durations) {
    EXPECT_EQ(parseDuration("100ms"), 100ms);
    EXPECT_EQ(parseDuration("0s"), 0s);
    // Units can follow each other: 1m30s is 60 + 30 = 90 seconds.
    EXPECT_EQ(parseDuration("1m30s"), 90s);
    EXPECT_EQ(parseDuration("2h"), 2h);
    // Each is rejected for its own reason: empty, a number with no unit, a unit with no number, an
    // unknown unit, a fraction and a negative.
    for (const char* bad : {"", "1", "ms", "1x", "1.5s", "-1s"}) {
        EXPECT_THROW(parseDuration(bad), WebConfigError) << bad;
    }
}

TEST(WebConfig, ReadingAFileNamesItAndLoadsTheTlsFiles) {
    TestSupport::TestCertificates certificates;
    TestSupport::TemporaryDirectory directory("qor-web-config");
    // This identity has a certificate and key that match, so the good file survives the TLS
    // loading that readWebConfig does.
    const auto& server = certificates.localhostServer();
    const std::string good =
        directory.write("good.yml", "tls_server_config:\n  cert_file: " + server.certificateFile +
                                        "\n  key_file: " + server.privateKeyFile + "\n");
    EXPECT_TRUE(readWebConfig(good).tls.has_value());

    const auto problem = [](const std::string& path) -> std::string {
        try {
            readWebConfig(path);
        } catch (const WebConfigError& error) {
            return error.what();
        }
        return "(no error)";
    };
    const std::string missing = directory.file("missing.yml");
    // Errors start with metrics web config and the path, then name the problem.
    EXPECT_EQ(problem(missing), "metrics web config " + missing + ": no such file");
    // A directory exists but is refused as not a regular file.
    EXPECT_EQ(problem(directory.path()),
              "metrics web config " + directory.path() + ": not a regular file");

    // basic_auth is not a known key, unlike basic_auth_users.
    const std::string unknown = directory.write("unknown.yml", "basic_auth: {}\n");
    EXPECT_EQ(problem(unknown), "metrics web config " + unknown + ": unknown key basic_auth");

    const std::string noKey =
        directory.write("nokey.yml", "tls_server_config:\n  cert_file: " + server.certificateFile +
                                         "\n  key_file: " + certificates.missingFile() + "\n");
    // Only the start is matched, up to the missing key path; the rest of the message comes from
    // loading the key.
    EXPECT_NE(problem(noKey).find("metrics web config " + noKey + ": key_file " +
                                  certificates.missingFile()),
              std::string::npos)
        << problem(noKey);

    // A real key that belongs to another identity does not fit the certificate. Only the part up
    // to the key path is matched.
    const std::string mismatched = directory.write(
        "mismatch.yml", "tls_server_config:\n  cert_file: " + server.certificateFile +
                            "\n  key_file: " + certificates.untrustedServer().privateKeyFile +
                            "\n");
    // OpenSSL finds the mismatch as it loads the key.
    EXPECT_NE(problem(mismatched)
                  .find(": key_file " + certificates.untrustedServer().privateKeyFile + ": "),
              std::string::npos)
        << problem(mismatched);

    const std::string noCa = directory.write(
        "noca.yml", "tls_server_config:\n  cert_file: " + server.certificateFile +
                        "\n  key_file: " + server.privateKeyFile +
                        "\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " +
                        certificates.missingFile() + "\n");
    // With client certificates required, the CA file is loaded as well, and a missing one is
    // reported by its path.
    EXPECT_NE(problem(noCa).find("client_ca_file " + certificates.missingFile()), std::string::npos)
        << problem(noCa);

    // Root can read a file that has no permission bits, so the unreadable case is only checked
    // when not running as root.
    if (::geteuid() != 0) {
        const std::string locked = directory.write("locked.yml", "");
        ::chmod(locked.c_str(), 0);
        EXPECT_NE(problem(locked).find("cannot be read"), std::string::npos) << problem(locked);
    }
}

TEST(WebConfig, TheShippedExampleReads) {
    std::ifstream in(QOR_WEB_CONFIG_EXAMPLE);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty read means the example's path was wrong; stopping here keeps an empty text, which
    // parses as valid, from passing the test.
    ASSERT_FALSE(text.str().empty());
    // Relative paths in the example land under the base directory, as the cert path check shows.
    const Monitoring::WebConfig config = parseWebConfig(text.str(), "/etc/qor-pool-miner");
    ASSERT_TRUE(config.tls.has_value());
    EXPECT_EQ(config.tls->certFile, "/etc/qor-pool-miner/rig.crt");
    EXPECT_EQ(config.users.count("prometheus"), 1u);
    EXPECT_EQ(config.headers.size(), 2u);
}

}  // namespace
