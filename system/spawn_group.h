#pragma once

#include <functional>

#include "system/dispatcher.h"

namespace System {

// A set of procedures spawned on pooled coroutines of one dispatcher, which can be interrupted
// and waited for together. Destruction interrupts the members and waits for them.
// Not thread-safe: used only by the dispatcher's thread.
class SpawnGroup {
  public:
    explicit SpawnGroup(Dispatcher& dispatcher);
    ~SpawnGroup();
    SpawnGroup(const SpawnGroup&) = delete;
    SpawnGroup& operator=(const SpawnGroup&) = delete;

    // The procedure starts at the caller's next dispatch. Whatever it throws is swallowed.
    void spawn(std::function<void()> procedure);
    void interrupt();
    // Suspends the current context until every member has finished.
    void wait();

  private:
    friend class Dispatcher;
    void memberFinished(DispatcherContext* member, Dispatcher& owner);

    Dispatcher& dispatcher;
    DispatcherContext* firstContext = nullptr;
    DispatcherContext* lastContext = nullptr;
    DispatcherContext* firstWaiter = nullptr;
    DispatcherContext* lastWaiter = nullptr;
};

}  // namespace System
