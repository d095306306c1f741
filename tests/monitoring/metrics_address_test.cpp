#include "monitoring/metrics_address.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using Monitoring::kBadMetricsAddressMessage;
using Monitoring::parseMetricsAddress;

namespace {

TEST(MetricsAddress, BarePortBindsLoopbackAndAHostIsTakenAsGiven) {
    struct Case {
        const char* value;
        const char* host;
        unsigned port;
    };
    const Case cases[] = {
        {"9100", "127.0.0.1", 9100},          {"1", "127.0.0.1", 1},
        {"65535", "127.0.0.1", 65535},        {"localhost:9100", "127.0.0.1", 9100},
        {"0.0.0.0:9100", "0.0.0.0", 9100},    {"10.1.2.3:443", "10.1.2.3", 443},
        {"127.0.0.1:00080", "127.0.0.1", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const Monitoring::MetricsAddress address = parseMetricsAddress(c.value);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
    }
    EXPECT_EQ(parseMetricsAddress("9100").text(), "127.0.0.1:9100");
}

TEST(MetricsAddress, EveryOtherValueGivesTheOneMessage) {
    // Covers port 0 and ports out of range, signs, spaces, hex, a missing host or port, host names
    // other than lower-case localhost, malformed or zero-padded IPv4 literals and IPv6 forms.
    const char* const values[] = {
        "",
        "0",
        "65536",
        "100000",
        "-1",
        "+80",
        " 80",
        "80 ",
        "80x",
        "0x50",
        ":80",
        "localhost",
        "localhost:",
        "localhost:0",
        "example.com:80",
        "1.2.3:80",
        "1.2.3.4.5:80",
        "256.1.1.1:80",
        "01.2.3.4:80",
        "[::1]:80",
        "::1:80",
        "127.0.0.1:65536",
        "127.0.0.1:",
        "127.0.0.1:80:80",
        "LOCALHOST:80",
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        // An accepted value records a failure, and a rejection must carry exactly the shared
        // message.
        try {
            parseMetricsAddress(value);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), kBadMetricsAddressMessage);
        }
    }
    EXPECT_STREQ(kBadMetricsAddressMessage,
                 "metrics address [HOST:]PORT: port 1..65535, host an IPv4 literal or localhost");
}

}  // namespace
