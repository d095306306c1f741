#pragma once

namespace App {

// The SIGINT/SIGTERM handler of the pool modes: it only stores 1 in stopSignalled, which the
// run loops poll. Install it once, from the main thread.
void installStopHandler();

}  // namespace App
