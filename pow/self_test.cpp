/*
 * Decodes compiled hex vector texts, checks their sizes, and then either hashes the vector with
 * veltranePowerHash and compares the result as hex text, or returns the decoded bytes. Each
 * overload without arguments uses compiledSelfTestTexts.
 */
#include "pow/self_test.h"

#include <stdexcept>
#include <string>

#include "common/string_tools.h"

namespace Pow {

namespace {

const char kBadVector[] = "bad compiled self-test vector";
const char kFailed[] = "consensus self-test failed";

// A null text fails; out is cleared first so that it never carries bytes from an earlier decode.
bool decode(const char* text, std::vector<unsigned char>& out) {
    out.clear();
    return text != nullptr && Common::fromHex(text, out);
}

}  // namespace

void runConsensusSelfTest(const SelfTestTexts& texts) {
    std::vector<unsigned char> header;
    std::vector<unsigned char> signature;
    // The signature's length is not checked here; veltranePowerHash refuses a wrong size, and that
    // surfaces as "consensus self-test failed".
    if (!decode(texts.headerDigest, header) || !decode(texts.signature, signature) ||
        header.size() != sizeof(HeaderDigest)) {
        throw std::runtime_error(kBadVector);
    }
    HeaderDigest digest;
    std::copy(header.begin(), header.end(), digest.begin());
    Crypto::Hash hash;
    if (!veltranePowerHash(digest, signature, hash)) {
        throw std::runtime_error(kFailed);
    }
    // The comparison is on text, so the expected hash must match toHex's output character for
    // character, letter case included.
    if (Common::toHex(hash.data(), hash.size()) !=
        std::string(texts.expectedHash != nullptr ? texts.expectedHash : "")) {
        throw std::runtime_error(kFailed);
    }
}

void runConsensusSelfTest() {
    runConsensusSelfTest(compiledSelfTestTexts());
}

KnownVector knownVector(const SelfTestTexts& texts) {
    std::vector<unsigned char> header;
    std::vector<unsigned char> signature;
    std::vector<unsigned char> expected;
    // Unlike runConsensusSelfTest, this also decodes the expected hash and checks its size, so a
    // malformed expected text gives "bad compiled self-test vector".
    if (!decode(texts.headerDigest, header) || !decode(texts.signature, signature) ||
        !decode(texts.expectedHash, expected) || header.size() != sizeof(HeaderDigest) ||
        expected.size() != sizeof(Crypto::Hash)) {
        throw std::runtime_error(kBadVector);
    }
    KnownVector vector;
    std::copy(header.begin(), header.end(), vector.headerDigest.begin());
    vector.signature = std::move(signature);
    std::copy(expected.begin(), expected.end(), vector.expectedHash.begin());
    return vector;
}

KnownVector knownVector() {
    return knownVector(compiledSelfTestTexts());
}

}  // namespace Pow
