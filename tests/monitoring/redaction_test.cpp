/*
 * Checks redactLongRuns against a table of texts and the exact output each must give: runs of 32
 * or more letters and digits become [redacted], while shorter runs and the characters between runs
 * stay as they are.
 */
#include "monitoring/redaction.h"

#include <gtest/gtest.h>

#include <string>

using Monitoring::redactLongRuns;

namespace {

TEST(Redaction, LongRunsOfLettersAndDigitsGoShortOnesStay) {
    const std::string secret(64, 'a');
    const std::string address = "Q" + std::string(120, '7');
    const std::string run31(31, 'b');
    const std::string run32(32, 'c');
    struct Case {
        std::string text;
        std::string expected;
    };
    // Threshold cases: 31 stays and 32 goes. Two 31-runs joined by a hyphen stay, but x, 31 b's
    // and y form one run of 33 and go. Bytes 0xff and 0xfe end a run like punctuation.
    const Case cases[] = {
        {"", ""},
        {"pool HTTP 503 busy", "pool HTTP 503 busy"},
        {"bad secret " + secret, "bad secret [redacted]"},
        {secret + ":" + address, "[redacted]:[redacted]"},
        {"\"" + address + "\"\n", "\"[redacted]\"\n"},
        {run31, run31},
        {run32, "[redacted]"},
        {run31 + "-" + run31, run31 + "-" + run31},
        {"x" + run31 + "y", "[redacted]"},
        {"\xff" + run32 + "\xfe", "\xff[redacted]\xfe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redactLongRuns(c.text), c.expected);
    }
}

}  // namespace
