#include "app/stop_handler.h"

#include <gtest/gtest.h>

#include <csignal>

#include "common/stop_signal.h"

using namespace App;

namespace {

TEST(StopHandler, SigintAndSigtermOnlySetTheFlag) {
    Common::stopSignalled.store(0);
    installStopHandler();
    for (int signal : {SIGINT, SIGTERM}) {
        Common::stopSignalled.store(0);
        ASSERT_EQ(std::raise(signal), 0);
        // The process is still alive and the handler stored the flag.
        EXPECT_EQ(Common::stopSignalled.load(), 1) << signal;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    Common::stopSignalled.store(0);
}

}  // namespace
