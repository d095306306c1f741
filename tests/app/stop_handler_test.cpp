/*
 * Tests installStopHandler. After it, SIGINT and SIGTERM only set Common::stopSignalled to 1 and
 * the process keeps running. A signal left pending while blocked is delivered once the handler is
 * installed, and the signal is then unblocked. Each test puts back the default dispositions and
 * clears the flag, so later tests start clean.
 */
#include "app/stop_handler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "common/stop_signal.h"

using namespace App;

namespace {

TEST(StopHandler, SigintAndSigtermOnlySetTheFlag) {
    Common::stopSignalled.store(0);
    installStopHandler();
    for (int signal : {SIGINT, SIGTERM}) {
        Common::stopSignalled.store(0);
        // raise delivers the signal to the calling thread before returning, so the flag can be
        // checked right away.
        ASSERT_EQ(std::raise(signal), 0);
        // The process is still alive and the handler stored the flag.
        EXPECT_EQ(Common::stopSignalled.load(), 1) << signal;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    Common::stopSignalled.store(0);
}

TEST(StopHandler, AStopPendingWhileTheSignalsWereBlockedArrivesOnceItIsInstalled) {
    for (int signal : {SIGINT, SIGTERM}) {
        Common::stopSignalled.store(0);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, signal);
        // With the signal blocked, raise leaves it pending instead of running any handler.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
        ASSERT_EQ(std::raise(signal), 0);
        EXPECT_EQ(Common::stopSignalled.load(), 0) << "blocked, so still pending";
        installStopHandler();
        EXPECT_EQ(Common::stopSignalled.load(), 1) << signal;
        sigset_t now;
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
        // A result of 0 means installStopHandler removed the signal from this thread's mask.
        EXPECT_EQ(sigismember(&now, signal), 0) << "left blocked: " << signal;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    Common::stopSignalled.store(0);
}

}  // namespace
