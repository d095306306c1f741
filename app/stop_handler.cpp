#include "app/stop_handler.h"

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
}

}  // namespace App
