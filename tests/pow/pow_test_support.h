#pragma once

// Helpers for the proof-of-work tests: the trace vector file, hex text, SHA-256 digests
// (OpenSSL) of large intermediate values and the store path switch.

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "common/string_tools.h"
#include "pow/yespower.h"

namespace PowTest {

inline const Common::JsonValue& traceVectors() {
    static const Common::JsonValue value = [] {
        std::ifstream file(std::string(QOR_TEST_VECTORS_DIR) + "/veltranepower-trace.json");
        if (!file) {
            throw std::runtime_error("cannot open veltranepower-trace.json");
        }
        std::stringstream text;
        text << file.rdbuf();
        return Common::JsonValue::fromString(text.str());
    }();
    return value;
}

inline std::vector<unsigned char> bytes(const std::string& hex) {
    std::vector<unsigned char> out;
    if (!Common::fromHex(hex, out)) {
        throw std::runtime_error("bad hex in test data");
    }
    return out;
}

inline std::string hex(const void* data, std::size_t size) {
    return Common::toHex(data, size);
}

template <typename Container>
std::string hex(const Container& c) {
    return Common::toHex(c.data(), c.size());
}

inline std::string sha256Hex(const void* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    return Common::toHex(digest, length);
}

template <typename Container>
std::string sha256Hex(const Container& c) {
    return sha256Hex(c.data(), c.size());
}

// Sets Pow::nonTemporalStores for one scope and restores it afterwards, so that a test of one
// store path leaves the next test on the path it found.
class StorePath {
  public:
    explicit StorePath(int value) : saved_(Pow::nonTemporalStores.load()) {
        Pow::nonTemporalStores = value;
    }
    ~StorePath() { Pow::nonTemporalStores = saved_; }
    StorePath(const StorePath&) = delete;
    StorePath& operator=(const StorePath&) = delete;

  private:
    int saved_;
};

}  // namespace PowTest
