#pragma once

// bcrypt hashes made in the test, at the lowest cost (4) so that checks stay fast, and the
// Authorization header of basic authentication. Header-only.

#include <crypt.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace MonitoringTest {

// The "$2b$04$..." hash of `password`, or with `prefix` "$2a$" / "$2y$" the same hash under that
// name (libxcrypt reads all three).
inline std::string bcryptHash(const std::string& password, const std::string& prefix = "$2b$") {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) {
        throw std::runtime_error("crypt_gensalt_rn failed");
    }
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), salt, data.get());
    if (hash == nullptr || hash[0] == '*') {
        throw std::runtime_error("crypt_r failed");
    }
    std::string result(hash);
    result.replace(0, 4, prefix);
    return result;
}

// "Basic " and the Base64 of "user:password".
inline std::string basicAuthorization(const std::string& user, const std::string& password) {
    const std::string credentials = user + ":" + password;
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
    encoded.resize(static_cast<std::size_t>(size));
    return "Basic " + encoded;
}

}  // namespace MonitoringTest
