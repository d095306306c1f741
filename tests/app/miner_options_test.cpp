#include "app/miner_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/expected_usage.h"
#include "tests/support/error_text.h"

using namespace App;

namespace {

// Parses the given arguments (argv[0] is added).
std::optional<MinerOptions> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "qor-pool-miner");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return parseMinerOptions(static_cast<int>(argv.size()), argv.data());
}

MinerOptions parsed(const std::vector<std::string>& args) {
    std::optional<MinerOptions> options = parse(args);
    EXPECT_TRUE(options.has_value());
    return options.value_or(MinerOptions{});
}

std::string errorOf(const std::vector<std::string>& args) {
    return TestSupport::errorText([&] { parse(args); });
}

uint32_t onlineThreads() {
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

TEST(MinerOptions, Defaults) {
    MinerOptions options = parsed({});
    EXPECT_FALSE(options.selfTest);
    EXPECT_FALSE(options.benchmark);
    EXPECT_FALSE(options.benchmarkHash);
    EXPECT_EQ(options.benchmarkSeconds, 20u);
    EXPECT_FALSE(options.showPlacement);
    EXPECT_FALSE(options.serial);
    EXPECT_TRUE(options.localSign);
    EXPECT_EQ(options.range, 65536u);
    EXPECT_FALSE(options.diagnostic);
    EXPECT_FALSE(options.noStream);
    EXPECT_EQ(options.statusInterval, 30u);
    EXPECT_EQ(options.poolUrl, "");
    EXPECT_TRUE(options.backupPoolUrls.empty());
    EXPECT_EQ(options.addressFile, "");
    EXPECT_EQ(options.address, "");
    EXPECT_EQ(options.worker, "rig");
    EXPECT_EQ(options.caFile, "");
    EXPECT_EQ(options.secretFile, "");
    EXPECT_EQ(options.threads, onlineThreads());
    EXPECT_EQ(options.batch, 512u);
    EXPECT_EQ(options.batches, 0u);
    EXPECT_EQ(options.prefetch, 2u);
    EXPECT_FALSE(options.metrics.has_value()) << "no listener unless asked for";
}

TEST(MinerOptions, EveryOptionSetsItsField) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const MinerOptions&)> check;
    };
    const Case cases[] = {
        {{"--self-test"}, [](const MinerOptions& o) { return o.selfTest; }},
        {{"--benchmark"}, [](const MinerOptions& o) { return o.benchmark && !o.benchmarkHash; }},
        {{"--benchmark-hash"},
         [](const MinerOptions& o) { return o.benchmarkHash && !o.benchmark; }},
        {{"--benchmark-seconds", "7"},
         [](const MinerOptions& o) { return o.benchmarkSeconds == 7; }},
        {{"--show-placement"}, [](const MinerOptions& o) { return o.showPlacement; }},
        {{"--serial"}, [](const MinerOptions& o) { return o.serial; }},
        {{"--presigned"}, [](const MinerOptions& o) { return !o.localSign; }},
        {{"--range", "1024"}, [](const MinerOptions& o) { return o.range == 1024; }},
        {{"--diagnostic"}, [](const MinerOptions& o) { return o.diagnostic; }},
        {{"--no-stream"}, [](const MinerOptions& o) { return o.noStream; }},
        {{"--status-interval", "5"}, [](const MinerOptions& o) { return o.statusInterval == 5; }},
        {{"--pool", "https://h"}, [](const MinerOptions& o) { return o.poolUrl == "https://h"; }},
        {{"--address-file", "a.txt"},
         [](const MinerOptions& o) { return o.addressFile == "a.txt"; }},
        {{"--address", "1-2-3-4"}, [](const MinerOptions& o) { return o.address == "1-2-3-4"; }},
        {{"--worker", "w1"}, [](const MinerOptions& o) { return o.worker == "w1"; }},
        {{"--ca-file", "ca.pem"}, [](const MinerOptions& o) { return o.caFile == "ca.pem"; }},
        {{"--secret-file", "s.key"}, [](const MinerOptions& o) { return o.secretFile == "s.key"; }},
        {{"--threads", "12"}, [](const MinerOptions& o) { return o.threads == 12; }},
        {{"-t", "3"}, [](const MinerOptions& o) { return o.threads == 3; }},
        {{"--batch", "64"}, [](const MinerOptions& o) { return o.batch == 64; }},
        {{"--batches", "9"}, [](const MinerOptions& o) { return o.batches == 9; }},
        {{"--prefetch", "4"}, [](const MinerOptions& o) { return o.prefetch == 4; }},
        {{"--metrics", "9100"}, [](const MinerOptions& o) { return o.metrics == "9100"; }},
        // Checked at start-up, not while parsing: even an empty value is kept.
        {{"--metrics", ""}, [](const MinerOptions& o) { return o.metrics == ""; }},
        // A value is taken whatever it looks like, even an option name.
        {{"--worker", "--help"}, [](const MinerOptions& o) { return o.worker == "--help"; }},
        {{"--pool", "-t", "-t", "5"},
         [](const MinerOptions& o) { return o.poolUrl == "-t" && o.threads == 5; }},
        {{"--address", ""}, [](const MinerOptions& o) { return o.address.empty(); }},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.check(parsed(c.args))) << c.args[0];
    }
}

TEST(MinerOptions, LaterOptionsOverrideEarlierOnes) {
    EXPECT_TRUE(parsed({"--presigned", "--local-sign"}).localSign);
    EXPECT_FALSE(parsed({"--local-sign", "--presigned"}).localSign);
    EXPECT_EQ(parsed({"-t", "3", "--threads", "5"}).threads, 5u);
    EXPECT_EQ(parsed({"-t", "3", "-t", "auto"}).threads, onlineThreads());
    EXPECT_EQ(parsed({"--pool", "http://a", "--pool", "http://b"}).poolUrl, "http://b");
    // Backup pools add up, in the order given.
    EXPECT_EQ(
        parsed({"--backup-pool", "http://b", "--pool", "http://a", "--backup-pool", "http://c"})
            .backupPoolUrls,
        (std::vector<std::string>{"http://b", "http://c"}));
    EXPECT_EQ(parsed({"--metrics", "1", "--metrics", "0.0.0.0:2"}).metrics, "0.0.0.0:2");
    MinerOptions both = parsed({"--address", "x", "--address-file", "f"});
    EXPECT_EQ(both.address, "x");  // the file is read at start-up, not while parsing
    EXPECT_EQ(both.addressFile, "f");
}

TEST(MinerOptions, AutoMeansOnlineProcessors) {
    EXPECT_EQ(parsed({"-t", "auto"}).threads, onlineThreads());
    EXPECT_EQ(parsed({"--threads", "auto"}).threads, onlineThreads());
    EXPECT_EQ(errorOf({"-t", "AUTO"}), "stoul");
}

TEST(MinerOptions, NumbersFollowStoulAndAreCutTo32Bits) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    const Case cases[] = {
        {"0", 0},           {"42", 42},
        {" \t\n42", 42},                    // leading white space
        {"+42", 42},        {"42abc", 42},  // the rest after the digits is ignored
        {"42 7", 42},       {"0x10", 0},    // decimal only
        {"007", 7},         {"4294967295", 4294967295u},
        {"4294967296", 0},                        // cut to 32 bits
        {"4294967298", 2},  {"-1", 4294967295u},  // negation in unsigned long, then cut
        {"-4294967294", 2}, {"18446744073709551615", 4294967295u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseOptionNumber(c.text), c.value) << c.text;
        EXPECT_EQ(parsed({"--batch", c.text}).batch, c.value) << c.text;
    }
    const char* bad[] = {
        "", " ", "abc", "-", "+", "x1", "--1", "18446744073709551616", "99999999999999999999999"};
    for (const char* text : bad) {
        EXPECT_EQ(errorOf({"--range", text}), "stoul") << text;
        EXPECT_EQ(errorOf({"-t", text}), "stoul") << text;
    }
}

TEST(MinerOptions, UnknownOptionsAndMissingValues) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"pool"},
        {"-T", "2"},
        {"--Help"},
        {"--help=1"},
        {"--self-test", "extra"},
        {""},
        {"-"},
        {"--benchmark-seconds"},
        {"--range"},
        {"--status-interval"},
        {"--pool"},
        {"--address-file"},
        {"--address"},
        {"--worker"},
        {"--ca-file"},
        {"--secret-file"},
        {"--threads"},
        {"-t"},
        {"--batch"},
        {"--batches"},
        {"--prefetch"},
        {"--metrics"},
        {"--bogus", "--help"},  // reported before a later --help is seen
        {"--self-test", "-t", "2", "--threads"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(errorOf(args), "unknown option; use --help") << args[0];
    }
}

TEST(MinerOptions, HelpStopsParsingAtOnce) {
    EXPECT_FALSE(parse({"--help"}).has_value());
    EXPECT_FALSE(parse({"--help", "--bogus", "-t", "x", "--range"}).has_value());
    EXPECT_FALSE(parse({"-t", "4", "--help", "--threads"}).has_value());
    // Conversion happens while parsing, so a bad number before --help is reported.
    EXPECT_EQ(errorOf({"-t", "x", "--help"}), "stoul");
}

TEST(MinerOptions, UsageText) {
    EXPECT_EQ(std::string(kUsageText), AppTest::kExpectedUsage);
}

}  // namespace
