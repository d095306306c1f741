#include "app/stop_handler.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "common/stop_signal.h"

namespace App {

namespace {

void onStopSignal(int) {
    Common::stopSignalled.store(1);
}

}  // namespace

void installStopHandler() {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // Unblocked only now that the handler is there: a pending stop runs the handler instead of
    // the default action.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

}  // namespace App
