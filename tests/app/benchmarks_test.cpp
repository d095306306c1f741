#include "app/benchmarks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

#include "identity/mining_key.h"

using namespace Pow;
using namespace Identity;
using namespace App;

namespace {

TEST(BenchmarkSeedTest, FixedAndUsable) {
    std::array<unsigned char, 32> seed = benchmarkSeed();
    EXPECT_EQ(seed, benchmarkSeed());
    EXPECT_NE(seed, (std::array<unsigned char, 32>{}));
    MiningKey first = deriveMiningKey(seed);
    MiningKey second = deriveMiningKey(benchmarkSeed());
    EXPECT_EQ(first.signingPublicKey, second.signingPublicKey);
}

// A figure of /proc/meminfo such as "HugePages_Free", or -1 when it cannot be read.
long meminfoValue(const std::string& name) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long value = 0;
    while (meminfo >> key >> value) {
        if (key == name + ":") {
            return value;
        }
        meminfo.ignore(256, '\n');
    }
    return -1;
}

TEST(BenchmarkTest, LocalSignResultLine) {
    // One worker needs 17 huge pages (two 16 MiB regions in one mapping).
    const long hugePagesTotal = meminfoValue("HugePages_Total");
    const long hugePagesFree = meminfoValue("HugePages_Free");
    std::ostringstream out;
    // A short warm-up; the measuring second stays (the one-decimal figures need it).
    BenchmarkSettings settings;
    settings.warmUp = std::chrono::milliseconds(300);
    settings.measure = std::chrono::seconds(1);
    benchmarkLocalSign(1, settings, knownVector(), out);
    std::string line = out.str();
    unsigned threads = 0;
    unsigned long long attempts = 0;
    double seconds = 0, rate = 0, low = 0, high = 0;
    int hugePages = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "benchmark threads=%u attempts=%llu seconds=%lf cpu=%lf H/s "
                          "(firma+calcolo; per thread %lf-%lf H/s; pagine grandi: %d)",
                          &threads, &attempts, &seconds, &rate, &low, &high, &hugePages),
              7)
        << line;
    // Rebuilt with one decimal everywhere, the line must come out identical.
    std::ostringstream expected;
    expected << std::fixed << std::setprecision(1) << "benchmark threads=1 attempts=" << attempts
             << " seconds=" << seconds << " cpu=" << rate << " H/s (firma+calcolo; per thread "
             << low << "-" << high << " H/s; pagine grandi: " << hugePages << ")\n";
    EXPECT_EQ(line, expected.str());
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 3.0);
    EXPECT_GT(attempts, 0u);
    EXPECT_NEAR(rate, attempts / seconds, 0.1 + rate * 0.06);
    // One thread: the same rate on both sides, equal to the total.
    EXPECT_EQ(low, high);
    EXPECT_EQ(low, rate);
    // The huge-page value counts the worker after it has ended: 1 when it could map them.
    if (hugePagesTotal == 0) {
        EXPECT_EQ(hugePages, 0);
    } else if (hugePagesFree >= 17) {
        EXPECT_EQ(hugePages, 1);
    }
}

TEST(BenchmarkTest, LocalSignFailsOnAPerThreadSelfTestFailure) {
    KnownVector vector = knownVector();
    vector.expectedHash[0] ^= 0x80;
    std::ostringstream out;
    try {
        BenchmarkSettings settings;
        settings.measure = std::chrono::seconds(1);
        benchmarkLocalSign(2, settings, vector, out);
        ADD_FAILURE() << "benchmark passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "per-thread consensus self-test failed");
    }
    EXPECT_EQ(out.str(), "");
}

TEST(BenchmarkTest, HashResultLine) {
    std::ostringstream out;
    BenchmarkSettings settings;
    settings.measure = std::chrono::milliseconds(500);
    benchmarkHash(2, 3, settings, knownVector().expectedHash, out);
    std::istringstream line(out.str());
    std::string benchmark, threads, attemptsField, secondsField, rateField, unit, rest;
    line >> benchmark >> threads >> attemptsField >> secondsField >> rateField >> unit;
    ASSERT_EQ(benchmark, "benchmark") << out.str();
    EXPECT_EQ(threads, "threads=2");
    ASSERT_EQ(attemptsField.rfind("attempts=", 0), 0u) << out.str();
    ASSERT_EQ(secondsField.rfind("seconds=", 0), 0u) << out.str();
    ASSERT_EQ(rateField.rfind("cpu=", 0), 0u) << out.str();
    EXPECT_EQ(unit, "H/s");
    EXPECT_EQ(out.str().back(), '\n');
    EXPECT_FALSE(line >> rest);

    unsigned long long attempts = std::stoull(attemptsField.substr(9));
    double seconds = std::stod(secondsField.substr(8));
    double rate = std::stod(rateField.substr(4));
    // Default stream notation: printing the values again gives the same text.
    std::ostringstream reprinted;
    reprinted << seconds << " " << rate;
    EXPECT_EQ(reprinted.str(), secondsField.substr(8) + " " + rateField.substr(4));
    EXPECT_EQ(attempts % 3, 0u);  // whole rounds of the batch
    EXPECT_GE(attempts, 3u);
    EXPECT_GE(seconds, 0.5);
    EXPECT_NEAR(rate, attempts / seconds, rate * 1e-4);
}

TEST(BenchmarkTest, HashMismatchIsReported) {
    Crypto::Hash wrong = knownVector().expectedHash;
    wrong[31] ^= 0x01;
    std::ostringstream out;
    try {
        BenchmarkSettings settings;
        settings.measure = std::chrono::milliseconds(0);
        benchmarkHash(1, 2, settings, wrong, out);
        ADD_FAILURE() << "benchmark passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "parallel benchmark consensus mismatch");
    }
    EXPECT_EQ(out.str(), "");
}

}  // namespace
