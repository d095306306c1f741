#pragma once

namespace App {

// The SIGINT/SIGTERM handler of the pool modes: it only stores 1 in stopSignalled, which the
// run's SignalStopFeed turns into the run's stop. Once it is in place, SIGINT and SIGTERM are
// unblocked, so that a stop that a supervisor sent while the process still had them blocked (a mask
// is inherited across exec) arrives now instead of never. Install it once, from the main thread,
// before any other thread starts (threads inherit the signal mask).
void installStopHandler();

}  // namespace App
