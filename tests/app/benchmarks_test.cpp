#include "app/benchmarks.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include "identity/mining_key.h"

namespace {

TEST(BenchmarkSeedTest, FixedAndUsable) {
    std::array<unsigned char, 32> seed = benchmarkSeed();
    EXPECT_EQ(seed, benchmarkSeed());
    EXPECT_NE(seed, std::array<unsigned char, 32>{});
    MiningKey first = deriveMiningKey(seed);
    MiningKey second = deriveMiningKey(benchmarkSeed());
    EXPECT_EQ(first.signingPublicKey, second.signingPublicKey);
}

TEST(BenchmarkTest, LocalSignResultLine) {
    std::ostringstream out;
    benchmarkLocalSign(1, 1, out);
    std::smatch m;
    std::string line = out.str();
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex("benchmark threads=1 attempts=(\\d+) seconds=(\\d+\\.\\d) cpu=(\\d+\\.\\d) "
                   "H/s \\(firma\\+calcolo; per thread (\\d+\\.\\d)-(\\d+\\.\\d) H/s; pagine "
                   "grandi: -?\\d+\\)\n")))
        << line;
    double attempts = std::stod(m[1]);
    double seconds = std::stod(m[2]);
    double rate = std::stod(m[3]);
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 3.0);
    EXPECT_GT(attempts, 0.0);
    EXPECT_NEAR(rate, attempts / seconds, 0.1 + rate * 0.06);
    // One thread: the same rate on both sides, equal to the total.
    EXPECT_EQ(m[4], m[5]);
    EXPECT_EQ(m[4], m[3]);
}

TEST(BenchmarkTest, LocalSignFailsOnAPerThreadSelfTestFailure) {
    KnownVector vector = knownVector();
    vector.expectedHash[0] ^= 0x80;
    std::ostringstream out;
    try {
        benchmarkLocalSign(2, 1, vector, out);
        ADD_FAILURE() << "benchmark passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "per-thread consensus self-test failed");
    }
    EXPECT_EQ(out.str(), "");
}

TEST(BenchmarkTest, HashResultLine) {
    std::ostringstream out;
    benchmarkHash(2, 3, out);
    std::smatch m;
    std::string line = out.str();
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex(
            "benchmark threads=2 attempts=(\\d+) seconds=([0-9.e+]+) cpu=([0-9.e+]+) H/s\n")))
        << line;
    long attempts = std::stol(m[1]);
    double seconds = std::stod(m[2]);
    double rate = std::stod(m[3]);
    EXPECT_EQ(attempts % 3, 0);  // whole rounds of the batch
    EXPECT_GE(attempts, 3);
    EXPECT_GE(seconds, 5.0);
    EXPECT_NEAR(rate, attempts / seconds, rate * 1e-4);
}

TEST(BenchmarkTest, HashMismatchIsReported) {
    Crypto::Hash wrong = knownVector().expectedHash;
    wrong[31] ^= 0x01;
    std::ostringstream out;
    try {
        benchmarkHash(1, 2, wrong, 0, out);
        ADD_FAILURE() << "benchmark passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "parallel benchmark consensus mismatch");
    }
    EXPECT_EQ(out.str(), "");
}

}  // namespace
