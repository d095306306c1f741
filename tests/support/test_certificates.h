#pragma once

#include <string>

#include "tests/support/temporary_directory.h"

namespace TestSupport {

// A server certificate and its private key, both PEM files.
struct ServerIdentity {
    std::string certificateFile;
    std::string privateKeyFile;
};

// Makes, in a fresh temporary directory, a test CA and server certificates (ECDSA P-256,
// SHA-256, valid from a day ago for a year), and removes the directory at destruction:
// - caFile(): the trusted CA certificate;
// - localhostServer(): signed by that CA for DNS:localhost and IP:127.0.0.1;
// - wrongNameServer(): signed by that CA for DNS:wrong-name.test only;
// - untrustedServer(): for DNS:localhost and IP:127.0.0.1, signed by another CA not in caFile();
// - client(), untrustedClient(): client certificates (extended key usage clientAuth) signed by
//   the trusted CA and by the other one.
// Not thread-safe while being constructed; the file names are safe to read from any thread.
class TestCertificates {
  public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& directory() const { return temporary.path(); }
    const std::string& caFile() const { return ca; }
    const ServerIdentity& localhostServer() const { return localhost; }
    const ServerIdentity& wrongNameServer() const { return wrongName; }
    const ServerIdentity& untrustedServer() const { return untrusted; }
    const ServerIdentity& client() const { return clientIdentity; }
    const ServerIdentity& untrustedClient() const { return untrustedClientIdentity; }
    // A path inside the directory where no file exists.
    std::string missingFile() const { return temporary.file("missing-ca.pem"); }

  private:
    TemporaryDirectory temporary{"qor-test-certs"};
    std::string ca;
    ServerIdentity localhost;
    ServerIdentity wrongName;
    ServerIdentity untrusted;
    ServerIdentity clientIdentity;
    ServerIdentity untrustedClientIdentity;
};

}  // namespace TestSupport
