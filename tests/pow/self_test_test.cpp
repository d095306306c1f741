/*
 * Tests the consensus self-test and the known-vector decoder. The self-test is run once with each
 * value of the non-temporal store flag, and StorePath resets that flag after each run. The decoded
 * compiled texts are compared with the trace-vector file. Malformed copies of the compiled hex
 * texts are then passed to both `runConsensusSelfTest` and `knownVector`, and each error text is
 * checked: "bad compiled self-test vector" for text that does not decode, and "consensus self-test
 * failed" when the hash does not match.
 */
#include "pow/self_test.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pow/yespower.h"
#include "pow_test_support.h"
#include "tests/support/error_text.h"

using namespace Pow;

using PowTest::hex;
using PowTest::sha256Hex;
using PowTest::traceVectors;
using TestSupport::errorText;

namespace {

TEST(ConsensusSelfTest, PassesOnBothStorePaths) {
    for (int path : {0, 1}) {
        // The flag is restored when `storePath` goes out of scope at the end of each iteration.
        PowTest::StorePath storePath(path);
        EXPECT_NO_THROW(runConsensusSelfTest()) << "non-temporal " << path;
    }
}

TEST(ConsensusSelfTest, KnownVectorDecodesTheCompiledTexts) {
    const KnownVector vector = knownVector();
    const auto& inputs = traceVectors()["inputs"];
    EXPECT_EQ(hex(vector.headerDigest), inputs["header_digest"].getString());
    EXPECT_EQ(vector.signature.size(), std::size_t(inputs["signature_length"].getInteger()));
    EXPECT_EQ(sha256Hex(vector.signature), inputs["signature_sha256"].getString());
    EXPECT_EQ(hex(vector.expectedHash), inputs["expected_hash"].getString());
}

TEST(ConsensusSelfTest, MalformedVectors) {
    // The bad variants are cut from the compiled texts. The header must be 128 hex characters, so
    // 126 and 130 are one byte short and one byte long. The signature loses one byte, and the
    // expected hash is cut to 62 hex characters (31 bytes).
    const SelfTestTexts good = compiledSelfTestTexts();
    const std::string header = good.headerDigest;
    const std::string signature = good.signature;
    const std::string expected = good.expectedHash;
    const std::string header126 = header.substr(0, 126);
    const std::string header130 = header + "00";
    const std::string headerNotHex = "zz" + header.substr(2);
    const std::string signature3308 = signature.substr(0, signature.size() - 2);
    const std::string signatureNotHex = signature.substr(0, 100) + "g" + signature.substr(101);
    const std::string expected31 = expected.substr(0, 62);
    const std::string expectedOther = std::string(64, '0');

    const std::string bad = "bad compiled self-test vector";
    const std::string failed = "consensus self-test failed";
    struct Case {
        const char* name;
        SelfTestTexts texts;
        std::string selfTestError;
        std::string knownVectorError;
    };
    // The cases hold `c_str()` pointers into the local strings above, so those strings must
    // outlive the array. An empty expected error means the call must not throw.
    const Case cases[] = {
        {"header of 126 hex characters",
         {header126.c_str(), good.signature, good.expectedHash},
         bad,
         bad},
        {"header of 130 hex characters",
         {header130.c_str(), good.signature, good.expectedHash},
         bad,
         bad},
        {"header not hex", {headerNotHex.c_str(), good.signature, good.expectedHash}, bad, bad},
        {"signature not hex",
         {good.headerDigest, signatureNotHex.c_str(), good.expectedHash},
         bad,
         bad},
        // The signature length is left to the hash, which refuses it.
        {"signature of 3308 bytes",
         {good.headerDigest, signature3308.c_str(), good.expectedHash},
         failed,
         ""},
        {"expected hash of 31 bytes",
         {good.headerDigest, good.signature, expected31.c_str()},
         failed,
         bad},
        {"other expected hash",
         {good.headerDigest, good.signature, expectedOther.c_str()},
         failed,
         ""},
        {"the compiled texts", good, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorText([&] { runConsensusSelfTest(c.texts); }), c.selfTestError) << c.name;
        EXPECT_EQ(errorText([&] { knownVector(c.texts); }), c.knownVectorError) << c.name;
    }
}

}  // namespace
