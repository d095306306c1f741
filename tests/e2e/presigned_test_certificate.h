#pragma once

// A self-signed TLS server certificate for 127.0.0.1, made fresh in the test (P-256 key,
// subjectAltName IP:127.0.0.1 and DNS:localhost, valid for one day). Stateless.

#include <string>

struct PresignedTestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

PresignedTestCertificate makeLoopbackCertificate();
