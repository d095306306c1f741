#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace System {

// A timer's deadline: a steady-clock instant in whole milliseconds.
using TimerDeadline = std::chrono::time_point<std::chrono::steady_clock, std::chrono::milliseconds>;

class SpawnGroup;

// Book-keeping of one execution context: the thread's own stack (the main context) or a pooled
// coroutine. A spawned context's record lives at the bottom of its own coroutine stack.
struct DispatcherContext {
    struct Coroutine;                   // spawned contexts only; opaque outside the dispatcher
    Coroutine* coroutine = nullptr;     // none for the main context
    bool interrupted = false;           // set by interrupt, consumed by takeInterrupted
    bool queued = false;                // in the ready queue or in a group's waiting queue
    DispatcherContext* next = nullptr;  // ready queue, waiting queue or reusable pool link
    SpawnGroup* group = nullptr;
    DispatcherContext* groupPrev = nullptr;
    DispatcherContext* groupNext = nullptr;
    std::function<void()> procedure;
    std::function<void()> interruptProcedure;  // cancels the operation the context waits on
    // Stack bounds, told to AddressSanitizer at every switch (unused in normal builds).
    const void* stackBottom = nullptr;
    std::size_t stackSize = 0;
    void* fakeStack = nullptr;
    void* tsanFiber = nullptr;  // ThreadSanitizer's fiber for this stack (TSan builds only)
};

// Runs blocking-style code on one Asio io_context: a waiting call starts an asynchronous
// operation and suspends its context until the completion handler makes it ready again.
// Not thread-safe: every operation must come from the thread that created the dispatcher.
class Dispatcher {
  public:
    static constexpr std::size_t kStackSize = 1048576;

    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Suspends the current context until some context is ready, then continues that one.
    void dispatch();
    // Appends the context to the ready queue unless it is already queued.
    void pushContext(DispatcherContext* context);
    DispatcherContext* currentContext() const { return current; }
    void interrupt(DispatcherContext* context);
    // Returns the current context's interrupted flag and clears it.
    bool takeInterrupted();
    // Runs due timers and ready handlers without blocking, then lets ready contexts run first.
    void yieldToReady();
    // Takes an idle spawned context from the pool, creating one (and its stack) if none is left.
    DispatcherContext* getReusableContext();
    void addTimer(TimerDeadline deadline, DispatcherContext* context);
    void removeTimer(TimerDeadline deadline, DispatcherContext* context);

    boost::asio::io_context& getIoContext() { return ioContext; }
    std::size_t getRunningContexts() const { return runningContexts; }

  private:
    friend class SpawnGroup;  // releases its waiters into the ready queue

    static TimerDeadline now();
    void moveExpiredTimers();
    void armTimer(TimerDeadline deadline);
    void switchTo(DispatcherContext* from, DispatcherContext* target);
    void runContextLoop(DispatcherContext& context, DispatcherContext* starter);
    void createContext();

    boost::asio::io_context ioContext;
    DispatcherContext mainContext;
    DispatcherContext* current;
    DispatcherContext* readyHead = nullptr;
    DispatcherContext* readyTail = nullptr;
    DispatcherContext* reusablePool = nullptr;
    std::size_t runningContexts = 0;
    std::multimap<TimerDeadline, DispatcherContext*> timers;
    boost::asio::steady_timer timer;
    bool timerBusy = false;
    bool timerArmed = false;
    TimerDeadline armedDeadline{};
    uint64_t timerWaitGeneration = 0;  // tells a cancelled wait's late handler from the current one
    std::vector<std::unique_ptr<DispatcherContext::Coroutine>> coroutines;
    DispatcherContext* switchingFrom = nullptr;
};

}  // namespace System
