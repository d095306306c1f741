#include "monitoring/basic_auth.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/clock.h"
#include "tests/monitoring/bcrypt_hash.h"

namespace {

using namespace std::chrono_literals;
using Monitoring::BasicAuth;
using Verdict = Monitoring::BasicAuth::Verdict;

std::string header(const std::string& user, const std::string& password) {
    return MonitoringTest::basicAuthorization(user, password);
}

class BasicAuthTest : public ::testing::Test {
  protected:
    Common::ManualClock clock;
    BasicAuth auth{{{"prometheus", MonitoringTest::bcryptHash("right")},
                    {"other", MonitoringTest::bcryptHash("x", "$2y$")}},
                   clock};
};

TEST_F(BasicAuthTest, RightPasswordsPassOthersDoNot) {
    EXPECT_TRUE(auth.required());
    EXPECT_EQ(auth.check(header("prometheus", "right")), Verdict::allowed);
    EXPECT_EQ(auth.check(header("other", "x")), Verdict::allowed);
    clock.advance(10s);
    const std::string cases[] = {
        "",                                      // no header
        header("prometheus", "wrong"),           // wrong password
        header("prometheus", "righ"),            // a prefix
        header("nobody", "right"),               // unknown user with another's password
        header("other", "right"),                // another user's password
        "Bearer abc",                            // another scheme
        "Basic " + std::string("bm9jb2xvbg=="),  // "nocolon"
    };
    for (const std::string& value : cases) {
        clock.advance(10s);  // a fresh check budget for each
        EXPECT_EQ(auth.check(value), Verdict::denied) << value;
    }
}

TEST_F(BasicAuthTest, NoUsersAllowsEveryone) {
    BasicAuth open({}, clock);
    EXPECT_FALSE(open.required());
    EXPECT_EQ(open.check(""), Verdict::allowed);
    EXPECT_EQ(open.hashChecks(), 0u);
}

TEST_F(BasicAuthTest, SuccessfulChecksAreRememberedFailedOnesAreNot) {
    ASSERT_EQ(auth.check(header("prometheus", "right")), Verdict::allowed);
    EXPECT_EQ(auth.hashChecks(), 1u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(auth.check(header("prometheus", "right")), Verdict::allowed);
    }
    EXPECT_EQ(auth.hashChecks(), 1u);

    clock.advance(10s);
    EXPECT_EQ(auth.check(header("prometheus", "wrong")), Verdict::denied);
    clock.advance(10s);
    EXPECT_EQ(auth.check(header("prometheus", "wrong")), Verdict::denied);
    EXPECT_EQ(auth.hashChecks(), 3u);
}

TEST_F(BasicAuthTest, UncheckedPasswordsAreBoundedToTwoChecksASecond) {
    // A burst of 100 wrong passwords at one instant: two checks, the rest busy without a check.
    int busy = 0;
    for (int i = 0; i < 100; ++i) {
        const Verdict verdict = auth.check(header("prometheus", "guess" + std::to_string(i)));
        EXPECT_NE(verdict, Verdict::allowed);
        busy += verdict == Verdict::busy ? 1 : 0;
    }
    EXPECT_EQ(auth.hashChecks(), 2u);
    EXPECT_EQ(busy, 98);
    // The right password is busy too while the budget is spent, and a remembered one is not.
    EXPECT_EQ(auth.check(header("other", "x")), Verdict::busy);

    // 10 s of 100 attempts a second: at most 2 checks a second, 20 more.
    for (int second = 0; second < 10; ++second) {
        for (int i = 0; i < 100; ++i) {
            clock.advance(10ms);
            auth.check(header("prometheus", "guess"));
        }
    }
    EXPECT_LE(auth.hashChecks(), 2u + 20u);
    EXPECT_GE(auth.hashChecks(), 2u + 19u);
}

TEST_F(BasicAuthTest, ARememberedPasswordPassesDuringAFlood) {
    ASSERT_EQ(auth.check(header("prometheus", "right")), Verdict::allowed);
    for (int i = 0; i < 50; ++i) {
        auth.check(header("prometheus", "guess"));
    }
    EXPECT_EQ(auth.check(header("prometheus", "right")), Verdict::allowed);
}

TEST(BasicAuth, ChecksTakeAtMostAFewPerCentOfACoreWhateverTheirCost) {
    Common::ManualClock clock;
    // Every check takes 100 ms of CPU (a cost-11 hash): the CPU budget, not the count, binds.
    int cpuReads = 0;
    BasicAuth::Limits limits;
    limits.threadCpuTime = [&cpuReads] {
        return std::chrono::milliseconds(100) * ((cpuReads++ + 1) / 2);
    };
    BasicAuth auth({{"prometheus", MonitoringTest::bcryptHash("right")}}, clock, limits);
    // 100 wrong passwords a second for 10 s.
    for (int i = 0; i < 1000; ++i) {
        clock.advance(10ms);
        EXPECT_NE(auth.check(header("prometheus", "guess")), Verdict::allowed);
    }
    // 200 ms at once and 2.5 % of the 10 s: 450 ms, and the check that overdraws it.
    EXPECT_GE(auth.hashChecks(), 4u);
    EXPECT_LE(auth.hashChecks(), 5u);
}

}  // namespace
