/*
 * Generates with OpenSSL a self-signed trusted CA, a second CA not listed in caFile, and server
 * and client certificates signed by one or the other, each written as PEM into the object's
 * temporary directory. makeKey supplies P-256 keys, makeCertificate builds and signs each
 * certificate with addExtension, and issueServer pairs a key and certificate with writeCertificate
 * and writeKey into a ServerIdentity. OpenSSL failures go through check as std::runtime_error, and
 * the unique_ptr deleters free keys and certificates on the way out.
 */
#include "tests/support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace TestSupport {

namespace {

// Deleters for std::unique_ptr, so a key or certificate is freed even when a later check throws.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate generation failed: ") + what);
    }
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context names the issuer and the subject so that values derived from them, such as the
// subject key hash, can be computed; X509_add_ext stores a copy, hence the free afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    check(X509_add_ext(cert, extension, -1) == 1, "X509_add_ext");
    X509_EXTENSION_free(extension);
}

// Issues a certificate for `key`; a null issuer makes it self-signed.
Cert makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                     EVP_PKEY* issuerKey, bool isCa, const std::string& subjectAltName, long serial,
                     const std::string& extendedKeyUsage = "serverAuth") {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from 86400 s (a day) before now until 365 × 86400 s (a year) after now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // With no issuer the certificate signs itself: its own subject becomes the issuer name and its
    // own key signs it.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1,
          "X509_set_issuer_name");
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, extendedKeyUsage);
        addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
    }
    // The hash form is derived from the public key, so X509_set_pubkey has to come before this.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
          "X509_sign");
    return cert;
}

void writeCertificate(const std::string& path, X509* cert) {
    // The file is closed before the result is checked, so a failed write does not leave it open.
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "fopen");
    const bool ok = PEM_write_X509(file, cert) == 1;
    std::fclose(file);
    check(ok, "PEM_write_X509");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "fopen");
    // With no cipher and no password the key is written unencrypted.
    const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    check(ok, "PEM_write_PrivateKey");
}

ServerIdentity issueServer(const std::string& dir, const std::string& stem,
                           const std::string& subjectAltName, X509* ca, EVP_PKEY* caKey,
                           long serial, const std::string& extendedKeyUsage = "serverAuth") {
    Key key = makeKey();
    Cert cert = makeCertificate(stem, key.get(), ca, caKey, false, subjectAltName, serial,
                                extendedKeyUsage);
    // The common name and both file names come from stem, e.g. "client" gives client.crt and
    // client.key.
    ServerIdentity identity{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
    writeCertificate(identity.certificateFile, cert.get());
    writeKey(identity.privateKeyFile, key.get());
    return identity;
}

}  // namespace

TestCertificates::TestCertificates() {
    const std::string& dir = temporary.path();

    // The temporary member is built before this body runs, so dir already exists; serials 1 and 2
    // for the CAs and 10 to 14 for the rest keep every serial distinct.
    Key caKey = makeKey();
    Cert caCert = makeCertificate("qor test CA", caKey.get(), nullptr, nullptr, true, "", 1);
    ca = dir + "/ca.crt";
    writeCertificate(ca, caCert.get());

    Key otherCaKey = makeKey();
    Cert otherCa =
        makeCertificate("qor untrusted test CA", otherCaKey.get(), nullptr, nullptr, true, "", 2);
    writeCertificate(dir + "/untrusted-ca.crt", otherCa.get());

    const std::string localNames = "DNS:localhost,IP:127.0.0.1";
    localhost = issueServer(dir, "localhost", localNames, caCert.get(), caKey.get(), 10);
    wrongName =
        issueServer(dir, "wrong-name", "DNS:wrong-name.test", caCert.get(), caKey.get(), 11);
    // The same names as localhost, but signed by the other CA, whose certificate is written yet is
    // not caFile.
    untrusted = issueServer(dir, "untrusted", localNames, otherCa.get(), otherCaKey.get(), 12);
    clientIdentity =
        issueServer(dir, "client", "DNS:client.test", caCert.get(), caKey.get(), 13, "clientAuth");
    untrustedClientIdentity = issueServer(dir, "untrusted-client", "DNS:client.test", otherCa.get(),
                                          otherCaKey.get(), 14, "clientAuth");
}

TestCertificates::~TestCertificates() = default;

}  // namespace TestSupport
