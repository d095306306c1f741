/*
 * Tests the miner's console text: time stamps, the start-up banners of the presigned and
 * local-sign modes, the ready line, status lines with rate, shares and uptime, and stamped error
 * messages. Each format function is checked against exact text with a fixed stamp. Each matching
 * print function stamps with the current time, so only its layout is checked, through isStamped.
 * printStampedLine accepts a stream or a stream pointer, and a null pointer sends the line to
 * standard error.
 */
#include "mining/console.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Mining;

namespace {

std::string repeated(char c, std::size_t count) {
    return std::string(count, c);
}

bool isDigitBetween(char c, char low, char high) {
    return c >= low && c <= high;
}

// "HH:MM:SS" with plausible digits.
bool isTimeStamp(const std::string& text) {
    // The digit ranges are loose, letting hours 00 to 29 and seconds up to 69 pass. That is enough
    // to reject a wrong layout without judging the time itself.
    return text.size() == 8 && text[2] == ':' && text[5] == ':' &&
           isDigitBetween(text[0], '0', '2') && isDigitBetween(text[1], '0', '9') &&
           isDigitBetween(text[3], '0', '5') && isDigitBetween(text[4], '0', '9') &&
           isDigitBetween(text[6], '0', '6') && isDigitBetween(text[7], '0', '9');
}

// A stamped line: a time stamp followed by `rest`.
bool isStamped(const std::string& line, const std::string& rest) {
    // The line must be exactly the eight stamp characters followed by rest. Rest carries its own
    // leading spaces and newline.
    return line.size() == 8 + rest.size() && isTimeStamp(line.substr(0, 8)) &&
           line.substr(8) == rest;
}

TEST(TimeStampTest, FormatsLocalTimeAsHoursMinutesSeconds) {
    // The expected text comes from localtime_r of the same instant, so the test holds in any time
    // zone.
    std::time_t when = std::time(nullptr);
    std::tm local{};
    ASSERT_NE(localtime_r(&when, &local), nullptr);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                  local.tm_sec);
    EXPECT_EQ(formatTimeStamp(when), expected);
    // timeStamp reads the clock itself, so only its shape is checked. A missing leading zero gives
    // seven characters and fails.
    EXPECT_TRUE(isTimeStamp(timeStamp())) << timeStamp();
    EXPECT_FALSE(isTimeStamp("7:05:01"));
}

TEST(BannerTest, PresignedBannerBlock) {
    PresignedBanner banner;
    banner.poolUrl = "https://pool.example:8443/";
    banner.worker = "rig1";
    banner.threads = 6;
    banner.prefetch = 3;
    banner.address = "12-34-56-78";
    banner.shortAccount = true;
    banner.nonTemporalStores = false;
    // A short account is printed whole, prefetch 3 is shown as 3 work connections, and disabled
    // non-temporal stores read as standard stores.
    EXPECT_EQ(formatPresignedBanner(banner),
              "\n"
              "VELTRANE CPU MINER  r13\n"
              "algorithm : VeltranePower | consensus self-test passed\n"
              "pool      : https://pool.example:8443/\n"
              "rig       : rig1 | 6 CPU threads\n"
              "prefetch  : 3 work connections\n"
              "payout    : 12-34-56-78\n"
              "memory    : standard stores\n"
              "\n"
              "Connecting to the pool...\n");

    // --serial shows one connection, a full address is abbreviated, streaming stores are named.
    std::string full = "ABCDEFGHIJKLMNOPQR" + repeated('x', 100) + "stuvwxyz";
    // Serial mode shows 1 connection whatever prefetch holds. The 126-character address keeps its
    // first 18 and last 8 characters around an ellipsis.
    banner.serial = true;
    banner.address = full;
    banner.shortAccount = false;
    banner.nonTemporalStores = true;
    std::ostringstream out;
    printPresignedBanner(out, banner);
    std::string text = out.str();
    EXPECT_NE(text.find("\nprefetch  : 1 work connections\n"), std::string::npos);
    EXPECT_NE(text.find("\npayout    : ABCDEFGHIJKLMNOPQR...stuvwxyz\n"), std::string::npos);
    EXPECT_NE(text.find("\nmemory    : non-temporal stores\n"), std::string::npos);

    // Backup pools follow the pool line, one line each, in their order.
    banner.backupUrls = {"https://b1.example", "http://b2.example:80"};
    // Backup lines sit between the pool and rig lines, in the order given.
    text = formatPresignedBanner(banner);
    EXPECT_NE(text.find("pool      : https://pool.example:8443/\nbackup    : https://b1.example\n"
                        "backup    : http://b2.example:80\nrig       : rig1 | 6 CPU threads\n"),
              std::string::npos)
        << text;
}

TEST(BannerTest, LocalSignBannerShortAndLargeAddress) {
    struct Case {
        std::string address;
        std::string payoutLine;
    };
    // Forty characters is the longest address printed whole, and one more switches to the large
    // form.
    std::string forty = "1234567890-1234567890-1234567890-1234567";
    ASSERT_EQ(forty.size(), 40u);
    std::string large = "Q" + repeated('a', 16) + "B" + repeated('m', 5974) + "C" + "zyxwvut";
    ASSERT_EQ(large.size(), 6000u);
    // For 41 characters the large form keeps 1234567890-1234567 and the last eight, 12345678. The
    // 6000-character case places the markers Q, B and C at the cut points, so a wrong cut shows.
    const Case cases[] = {
        {forty, "payout    short addr: " + forty + "\n"},
        {forty + "8", "payout    large addr: 1234567890-1234567...12345678\n"},
        {large, "payout    large addr: Q" + repeated('a', 16) + "B...Czyxwvut\n"},
    };
    for (const Case& c : cases) {
        // Fields in order: worker, thread count, address, and the secret-key description, which is
        // printed verbatim.
        LocalSignBanner banner{"rig-7", 2, c.address, "/opt/miner/miner-secret.key (loaded)"};
        std::ostringstream out;
        printLocalSignBanner(out, banner);
        EXPECT_EQ(out.str(),
                  "\n"
                  "VELTRANE CPU MINER  v 5.0.0\n"
                  "rig       : rig-7 | 2 CPU threads\n" +
                      c.payoutLine +
                      "secret    : /opt/miner/miner-secret.key (loaded)\n"
                      "\n"
                      "Mining...\n")
            << c.address.size();
    }
}

TEST(PerThreadRangeTest, ComparableAndIncomparableSnapshots) {
    struct Case {
        std::vector<std::uint64_t> before;
        std::vector<std::uint64_t> after;
        double seconds;
        std::string expected;
    };
    // Each thread's rate is its count difference over seconds, and the text gives the smallest and
    // largest rate with one decimal. Differences 30, 5 and 61 over 10 s give 3.0, 0.5 and 6.1,
    // hence 0.5-6.1. Snapshots of unequal or zero length, or a non-positive interval, give a dash.
    const Case cases[] = {
        {{100}, {130}, 2.0, "15.0-15.0"},              // one thread: same number twice
        {{0, 10, 20}, {30, 15, 81}, 10.0, "0.5-6.1"},  // smallest and largest difference
        {{5, 5}, {5, 5}, 1.0, "0.0-0.0"},              // idle threads
        {{0, 0}, {1, 2}, 3.0, "0.3-0.7"},              // rounding to one decimal
        {{1, 2}, {3}, 1.0, "-"},                       // different sizes
        {{}, {}, 1.0, "-"},                            // no threads
        {{1}, {2}, 0.0, "-"},                          // no interval
        {{1}, {2}, -1.0, "-"},                         // negative interval
    };
    for (const Case& c : cases) {
        EXPECT_EQ(perThreadRange(c.before, c.after, c.seconds), c.expected) << c.expected;
    }
}

TEST(ReadyLineTest, ThreadCountAndHugePages) {
    // The huge-page count is printed as given, so -1 appears unchanged in the stamped line.
    EXPECT_EQ(formatReadyLine("09:05:01", 4, 3),
              "09:05:01  4 thread pronti, vettore noto verificato su ciascuno (pagine grandi: "
              "3)\n");
    std::ostringstream out;
    printReadyLine(out, 1, -1);
    EXPECT_TRUE(isStamped(out.str(),
                          "  1 thread pronti, vettore noto verificato su ciascuno (pagine grandi: "
                          "-1)\n"))
        << out.str();
}

TEST(LocalSignStatusLineTest, PlainAndDiagnostic) {
    // The rate is rounded to a whole number, 123.6 to 124. The bracketed diagnostic appears only
    // when one is passed.
    EXPECT_EQ(formatLocalSignStatusLine("23:59:59", 123.6, 4021, 17, std::nullopt),
              "23:59:59  124 H/s   height 4021   shares 17 accepted\n");
    EXPECT_EQ(formatLocalSignStatusLine("00:00:00", 0.0, 0, 0, std::nullopt),
              "00:00:00  0 H/s   height 0   shares 0 accepted\n");
    LocalSignDiagnostic diagnostic{"40.1-42.7", 87, 3};
    EXPECT_EQ(formatLocalSignStatusLine("12:00:00", 82.4, 99, 2, diagnostic),
              "12:00:00  82 H/s   height 99   shares 2 accepted   [per thread 40.1-42.7 H/s | "
              "/work 87 ms | share in coda 3]\n");
}

TEST(PresignedStatusLineTest, FieldsAndUptime) {
    // Totals are attempts, then accepted, rejected and stale shares, then height. The rate keeps
    // one decimal, 41.24 to 41.2.
    PresignedTotals totals{1234, {7, 2, 1}, 5550};
    EXPECT_EQ(formatPresignedStatusLine("10:11:12", 41.24, 40.0, totals, 65'000'000'000),
              "10:11:12  41.2 H/s (10 min avg 40.0 H/s)   attempts 1234   shares 7 accepted / 2 "
              "rejected / 1 stale   |   height 5550   uptime 00:01:05\n");

    struct Case {
        std::int64_t uptimeNs;
        std::string expected;
    };
    // Uptime is truncated to whole seconds, so 65.999999999 s still reads 00:01:05. Hours are not
    // limited to two digits, so 360000 s is 100:00:00.
    const Case cases[] = {
        {0, "00:00:00"},
        {65'000'000'000, "00:01:05"},
        {65'999'999'999, "00:01:05"},
        {3'599'999'999'999, "00:59:59"},
        {360'000'000'000'000, "100:00:00"},
        {360'061'000'000'000, "100:01:01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatUptime(c.uptimeNs), c.expected);
    }
}

TEST(ErrorLineTest, StampedLinesAndMessages) {
    EXPECT_EQ(formatStampedLine("01:02:03", kSharesBlockedMessage),
              "01:02:03  invio share bloccato per 30 s; uscita protetta per riavvio automatico\n");
    EXPECT_EQ(formatStampedLine("01:02:03", kMiningKeySwitchedMessage),
              "01:02:03  pool assigned a new mining key; switched\n");
    // The reconnect helpers append their own suffix to the given reason.
    EXPECT_EQ(formatStampedLine("01:02:03", presignedReconnectMessage("connection refused")),
              "01:02:03  connection refused; reconnecting in 2 s\n");
    EXPECT_EQ(formatStampedLine("01:02:03", fetcherReconnectMessage("bad seed from pool")),
              "01:02:03  bad seed from pool; reconnecting\n");

    std::ostringstream stamped;
    printStampedLine(stamped, "per-thread consensus self-test failed");
    EXPECT_TRUE(isStamped(stamped.str(), "  per-thread consensus self-test failed\n"))
        << stamped.str();
}

// A part given no log of its own (the roster, the failure lines) prints on standard error.
TEST(ErrorLineTest, StampedLineGoesToTheGivenLogElseStandardError) {
    std::ostringstream log;
    // Capture must start before the calls, and it ends when the captured text is read.
    testing::internal::CaptureStderr();
    printStampedLine(&log, "pool answers again");
    // A null pointer stands for no log and sends the line to standard error. The cast gives the
    // argument a stream-pointer type.
    printStampedLine(static_cast<std::ostream*>(nullptr), "no log given");
    const std::string standardError = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isStamped(log.str(), "  pool answers again\n")) << log.str();
    EXPECT_TRUE(isStamped(standardError, "  no log given\n")) << standardError;
}

}  // namespace
