#include "system/service_notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/support/manual_clock_guard.h"
#include "tests/support/notify_socket.h"

namespace {

using namespace std::chrono_literals;
using System::ServiceNotifier;
using System::ServiceStatus;
using System::ThreadPulse;
using TestSupport::NotifySocket;

// A message the notifier sends comes within this (the machine is loaded).
constexpr auto kArrives = 10s;
// How long a test waits to see that no ping came: the watcher looks at a moved manual clock
// within a millisecond, so a ping that should not exist would come long before this.
constexpr auto kStaysAway = 700ms;
// The watchdog interval the tests give; the checks come every quarter of it.
constexpr auto kInterval = 4s;
constexpr auto kCheck = 1s;

// The environment a service manager gives, undone at the end of each test.
class ServiceNotifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
        ::setenv("WATCHDOG_USEC", "4000000", 1);
        ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }

    // Two hashing threads whose counts and waits the test sets.
    System::PulseSource twoThreads() {
        return [this] {
            return std::vector<ThreadPulse>{{first.load(), firstWaiting.load()},
                                            {second.load(), false}};
        };
    }

    // One check period on the manual clock, the status loop having turned and both threads
    // having hashed unless told otherwise.
    void period(ServiceNotifier& notifier, bool statusTurns = true, bool firstHashes = true) {
        if (statusTurns) {
            notifier.statusLoopTurned();
        }
        if (firstHashes) {
            ++first;
        }
        ++second;
        clock.advance(kCheck);
    }

    NotifySocket socket;
    Common::ManualClock clock;
    TestSupport::ManualClockGuard guard{clock};
    std::atomic<std::uint64_t> first{0};
    std::atomic<std::uint64_t> second{0};
    std::atomic<bool> firstWaiting{false};
};

TEST_F(ServiceNotifierTest, NoNotifySocketMeansNoNotifier) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(ServiceNotifier::fromEnvironment(clock), nullptr);
}

TEST_F(ServiceNotifierTest, WatchdogOnlyForTheProcessItNames) {
    const auto ours = ServiceNotifier::fromEnvironment(clock);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->watchdogInterval(), std::chrono::microseconds(kInterval));

    ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
    const auto other = ServiceNotifier::fromEnvironment(clock);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->watchdogInterval().count(), 0);

    ::unsetenv("WATCHDOG_USEC");
    const auto none = ServiceNotifier::fromEnvironment(clock);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->watchdogInterval().count(), 0);
}

TEST_F(ServiceNotifierTest, ReadyStatusPoolSwitchAndStoppingMessages) {
    const auto notifier = ServiceNotifier::fromEnvironment(clock);
    ASSERT_NE(notifier, nullptr);
    notifier->ready();
    notifier->ready();  // once only
    notifier->status({190.4, 1000, 77, 2, "pool.example:443"});
    notifier->poolSwitched("backup.example:8443");
    notifier->stopping();

    EXPECT_EQ(socket.receive(kArrives), std::optional<std::string>("READY=1"));
    EXPECT_EQ(socket.receive(kArrives),
              std::optional<std::string>(
                  "STATUS=190 H/s, height 1000, 77 accepted, 2 rejected, pool pool.example:443"));
    EXPECT_EQ(socket.receive(kArrives),
              std::optional<std::string>("STATUS=190 H/s, height 1000, 77 accepted, 2 rejected, "
                                         "pool backup.example:8443"));
    EXPECT_EQ(socket.receive(kArrives), std::optional<std::string>("STOPPING=1"));
}

TEST_F(ServiceNotifierTest, StatusLineCarriesNoAddressOrSecretFields) {
    const std::string line =
        System::formatServiceStatus(ServiceStatus{0.4, 0, 0, 0, "127.0.0.1:3333"});
    EXPECT_EQ(line, "0 H/s, height 0, 0 accepted, 0 rejected, pool 127.0.0.1:3333");
}

TEST_F(ServiceNotifierTest, SoundRunPingsEveryQuarterOfTheInterval) {
    const auto notifier = ServiceNotifier::fromEnvironment(clock);
    const System::PulseScope pulse(notifier.get(), twoThreads());
    // Before READY nothing is pinged: the start-up has its own time limit.
    period(*notifier);
    EXPECT_EQ(socket.receive(kStaysAway), std::nullopt);

    notifier->ready();
    ASSERT_EQ(socket.receive(kArrives), std::optional<std::string>("READY=1"));
    // Four checks within one interval, each sound: four pings.
    for (int i = 0; i < 4; ++i) {
        period(*notifier);
        EXPECT_EQ(socket.receive(kArrives), std::optional<std::string>("WATCHDOG=1")) << i;
    }
}

TEST_F(ServiceNotifierTest, ThreadHeldInsideAHashStopsThePings) {
    const auto notifier = ServiceNotifier::fromEnvironment(clock);
    const System::PulseScope pulse(notifier.get(), twoThreads());
    notifier->ready();
    ASSERT_EQ(socket.receive(kArrives), std::optional<std::string>("READY=1"));
    period(*notifier);
    ASSERT_EQ(socket.receive(kArrives), std::optional<std::string>("WATCHDOG=1"));

    // The first thread finishes no hash and waits for nothing: held inside one hash.
    for (int i = 0; i < 5; ++i) {
        period(*notifier, true, false);
        EXPECT_EQ(socket.receive(kStaysAway), std::nullopt) << i;
    }
    // It finishes the hash: the pings come back.
    period(*notifier);
    EXPECT_EQ(socket.receive(kArrives), std::optional<std::string>("WATCHDOG=1"));
}

TEST_F(ServiceNotifierTest, StoppedStatusLoopStopsThePings) {
    const auto notifier = ServiceNotifier::fromEnvironment(clock);
    const System::PulseScope pulse(notifier.get(), twoThreads());
    notifier->ready();
    ASSERT_EQ(socket.receive(kArrives), std::optional<std::string>("READY=1"));
    period(*notifier);
    ASSERT_EQ(socket.receive(kArrives), std::optional<std::string>("WATCHDOG=1"));

    for (int i = 0; i < 5; ++i) {
        period(*notifier, false);
        EXPECT_EQ(socket.receive(kStaysAway), std::nullopt) << i;
    }
}

TEST_F(ServiceNotifierTest, ThreadWaitingForWorkDuringAnOutageKeepsThePings) {
    const auto notifier = ServiceNotifier::fromEnvironment(clock);
    const System::PulseScope pulse(notifier.get(), twoThreads());
    notifier->ready();
    ASSERT_EQ(socket.receive(kArrives), std::optional<std::string>("READY=1"));
    period(*notifier);
    ASSERT_EQ(socket.receive(kArrives), std::optional<std::string>("WATCHDOG=1"));

    firstWaiting = true;
    for (int i = 0; i < 5; ++i) {
        period(*notifier, true, false);
        EXPECT_EQ(socket.receive(kArrives), std::optional<std::string>("WATCHDOG=1")) << i;
    }
}

TEST_F(ServiceNotifierTest, NoPingsAfterStopping) {
    const auto notifier = ServiceNotifier::fromEnvironment(clock);
    const System::PulseScope pulse(notifier.get(), twoThreads());
    notifier->ready();
    notifier->stopping();
    ASSERT_EQ(socket.receive(kArrives), std::optional<std::string>("READY=1"));
    ASSERT_EQ(socket.receive(kArrives), std::optional<std::string>("STOPPING=1"));
    period(*notifier);
    EXPECT_EQ(socket.receive(kStaysAway), std::nullopt);
}

}  // namespace
