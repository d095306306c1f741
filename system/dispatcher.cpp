#include "system/dispatcher.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/coroutine/symmetric_coroutine.hpp>
#include <chrono>
#include <limits>
#include <new>

#include "common/steady_clock.h"
#include "system/spawn_group.h"

#if defined(__SANITIZE_ADDRESS__)
#define QOR_ANNOTATE_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_ANNOTATE_FIBERS 1
#endif
#endif

#ifdef QOR_ANNOTATE_FIBERS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define QOR_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOR_TSAN_FIBERS 1
#endif
#endif

#ifdef QOR_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif

namespace System {

namespace {

using CoroutineCall = boost::coroutines::symmetric_coroutine<void>::call_type;
using CoroutineYield = boost::coroutines::symmetric_coroutine<void>::yield_type;

// The steady timer's idle wait: keeps the io_context from running out of work, so that
// waiting for one handler always blocks instead of spinning.
constexpr std::chrono::milliseconds kIdleWait{3600000};
// The latest deadline whose nanosecond form still fits the steady clock.
constexpr TimerDeadline kLatestDeadline{
    std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 1000000)};

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Tells ThreadSanitizer which fiber runs from now on; without it, its shadow stack and
// happens-before clocks would mix every coroutine of the thread into one.
void switchTsanFiber(void* fiber) {
#ifdef QOR_TSAN_FIBERS
    if (fiber != nullptr) {
        __tsan_switch_to_fiber(fiber, 0);
    }
#else
    (void)fiber;
#endif
}

// Tells AddressSanitizer (and ThreadSanitizer) about every stack switch, so that it checks
// frames against the stack really in use (and handles exceptions thrown on coroutine stacks
// correctly). `from` is the context being left; `target` the one about to run.
void beginSwitch(void** fakeStackSave, DispatcherContext* from, const DispatcherContext* target) {
#ifdef QOR_TSAN_FIBERS
    // The main context's fiber is the thread itself; learn it whenever the thread leaves it.
    if (from != nullptr && from->coroutine == nullptr) {
        from->tsanFiber = __tsan_get_current_fiber();
    }
#else
    (void)from;
#endif
#ifdef QOR_ANNOTATE_FIBERS
    __sanitizer_start_switch_fiber(fakeStackSave, target->stackBottom, target->stackSize);
#else
    (void)fakeStackSave;
#endif
    switchTsanFiber(target->tsanFiber);
}

// Completes a switch; learns the bounds of the stack we came from when they are still unknown
// (only the main context's are: its stack is the thread's own).
void endSwitch(void* fakeStack, DispatcherContext* cameFrom) {
#ifdef QOR_ANNOTATE_FIBERS
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    if (cameFrom != nullptr && cameFrom->stackBottom == nullptr) {
        cameFrom->stackBottom = bottom;
        cameFrom->stackSize = size;
    }
#else
    (void)fakeStack;
    (void)cameFrom;
#endif
}

}  // namespace

struct DispatcherContext::Coroutine {
    CoroutineCall call;
    CoroutineYield* yield = nullptr;
    DispatcherContext* context = nullptr;
    const void* stackBottom = nullptr;
    void* tsanFiber = nullptr;  // ThreadSanitizer's record of this stack (TSan builds only)
    bool quit = false;          // set when the dispatcher ends the pooled coroutine

    Coroutine() {
#ifdef QOR_TSAN_FIBERS
        tsanFiber = __tsan_create_fiber(0);
#endif
    }
    ~Coroutine() {
#ifdef QOR_TSAN_FIBERS
        __tsan_destroy_fiber(tsanFiber);
#endif
    }
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;
};

namespace {

// One 1 MiB stack per coroutine, with an inaccessible guard page below it so that an
// overflow faults instead of corrupting the neighbouring memory.
class GuardedStackAllocator {
  public:
    explicit GuardedStackAllocator(DispatcherContext::Coroutine* owner) : owner(owner) {}

    void allocate(boost::coroutines::stack_context& stack, std::size_t size) {
        const std::size_t guard = pageSize();
        void* base = mmap(nullptr, size + guard, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) {
            throw std::bad_alloc();
        }
        if (mprotect(base, guard, PROT_NONE) != 0) {
            munmap(base, size + guard);
            throw std::bad_alloc();
        }
        char* bottom = static_cast<char*>(base) + guard;
        stack.size = size;
        stack.sp = bottom + size;
        owner->stackBottom = bottom;
    }

    void deallocate(boost::coroutines::stack_context& stack) {
        char* bottom = static_cast<char*>(stack.sp) - stack.size;
#ifdef QOR_ANNOTATE_FIBERS
        ASAN_UNPOISON_MEMORY_REGION(bottom, stack.size);
#endif
        munmap(bottom - pageSize(), stack.size + pageSize());
    }

  private:
    DispatcherContext::Coroutine* owner;
};

}  // namespace

Dispatcher::Dispatcher() : current(&mainContext), timer(ioContext) {}

Dispatcher::~Dispatcher() {
    for (auto it = timers.begin(); it != timers.end() && it->first <= now(); ++it) {
        it->second->interruptProcedure = nullptr;
    }
    yieldToReady();

    ioContext.restart();
    for (;;) {
        try {
            if (ioContext.poll() == 0) {
                break;
            }
        } catch (...) {
        }
    }
    if (timerBusy) {
        timer.cancel();
    }

    // Let every pooled coroutine leave its loop, so that its stack is unwound normally.
    while (reusablePool != nullptr) {
        DispatcherContext* context = reusablePool;
        reusablePool = context->next;
        context->coroutine->quit = true;
        DispatcherContext* from = current;
        current = context;
        switchTo(from, context);
        current = from;
    }
    coroutines.clear();
}

TimerDeadline Dispatcher::now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(Common::steadyNow());
}

void Dispatcher::dispatch() {
    if (readyHead == nullptr) {
        moveExpiredTimers();
    }
    while (readyHead == nullptr) {
        if (!timers.empty()) {
            const TimerDeadline earliest = timers.begin()->first;
            if (!timerArmed || armedDeadline != earliest) {
                armTimer(earliest);
            }
        } else if (!timerArmed) {
            const TimerDeadline at = now();
            armTimer(at > kLatestDeadline - kIdleWait ? kLatestDeadline : at + kIdleWait);
        }
        if (ioContext.stopped()) {
            ioContext.restart();
        }
        ioContext.run_one();
        if (readyHead == nullptr) {
            moveExpiredTimers();
        }
    }

    DispatcherContext* next = readyHead;
    readyHead = next->next;
    if (readyHead == nullptr) {
        readyTail = nullptr;
    }
    next->next = nullptr;
    next->queued = false;
    if (next == current) {
        return;
    }
    DispatcherContext* from = current;
    current = next;
    switchTo(from, next);
}

void Dispatcher::switchTo(DispatcherContext* from, DispatcherContext* target) {
    switchingFrom = from;
    beginSwitch(&from->fakeStack, from, target);
    if (from->coroutine == nullptr) {
        target->coroutine->call();
    } else if (target->coroutine == nullptr) {
        (*from->coroutine->yield)();
    } else {
        (*from->coroutine->yield)(target->coroutine->call);
    }
    // Back in `from`; whoever switched here recorded itself in switchingFrom.
    endSwitch(from->fakeStack, switchingFrom);
}

void Dispatcher::pushContext(DispatcherContext* context) {
    if (context->queued) {
        return;
    }
    context->queued = true;
    context->next = nullptr;
    if (readyTail != nullptr) {
        readyTail->next = context;
    } else {
        readyHead = context;
    }
    readyTail = context;
}

void Dispatcher::interrupt(DispatcherContext* context) {
    if (context->interrupted) {
        return;
    }
    context->interrupted = true;
    if (context->interruptProcedure) {
        std::function<void()> procedure = std::move(context->interruptProcedure);
        context->interruptProcedure = nullptr;
        procedure();
    }
}

bool Dispatcher::takeInterrupted() {
    const bool interrupted = current->interrupted;
    current->interrupted = false;
    return interrupted;
}

void Dispatcher::yieldToReady() {
    moveExpiredTimers();
    if (ioContext.stopped()) {
        ioContext.restart();
    }
    ioContext.poll();
    if (readyHead != nullptr) {
        pushContext(current);
        dispatch();
    }
}

void Dispatcher::moveExpiredTimers() {
    const TimerDeadline at = now();
    auto it = timers.begin();
    while (it != timers.end() && it->first <= at) {
        pushContext(it->second);
        it = timers.erase(it);
    }
}

void Dispatcher::armTimer(TimerDeadline deadline) {
    if (timerBusy) {
        timer.cancel();
    }
    timer.expires_at(deadline);
    const uint64_t generation = ++timerWaitGeneration;
    timer.async_wait([this, generation](const boost::system::error_code&) {
        if (generation == timerWaitGeneration) {
            timerBusy = false;
            timerArmed = false;
            armedDeadline = TimerDeadline{};
        }
    });
    timerBusy = true;
    timerArmed = true;
    armedDeadline = deadline;
}

void Dispatcher::addTimer(TimerDeadline deadline, DispatcherContext* context) {
    timers.emplace(deadline, context);
}

void Dispatcher::removeTimer(TimerDeadline deadline, DispatcherContext* context) {
    auto range = timers.equal_range(deadline);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == context) {
            const bool wasEarliest = it == timers.begin();
            timers.erase(it);
            if (wasEarliest && timerArmed && armedDeadline == deadline && !timers.empty() &&
                timers.begin()->first != deadline) {
                armTimer(timers.begin()->first);
            }
            return;
        }
    }
}

DispatcherContext* Dispatcher::getReusableContext() {
    if (reusablePool == nullptr) {
        createContext();
    }
    DispatcherContext* context = reusablePool;
    reusablePool = context->next;
    context->next = nullptr;
    return context;
}

void Dispatcher::createContext() {
    auto coroutine = std::make_unique<DispatcherContext::Coroutine>();
    DispatcherContext::Coroutine* raw = coroutine.get();
    DispatcherContext* starter = current;
    raw->call = CoroutineCall(
        [this, raw, starter](CoroutineYield& yield) {
            endSwitch(nullptr, starter);
            DispatcherContext context;
            context.coroutine = raw;
            context.tsanFiber = raw->tsanFiber;
            context.stackBottom = raw->stackBottom;
            context.stackSize = kStackSize;
            raw->yield = &yield;
            raw->context = &context;
            runContextLoop(context, starter);
#ifdef QOR_ANNOTATE_FIBERS
            // This stack ends here: the dispatcher is destroying it from the main context.
            __sanitizer_start_switch_fiber(nullptr, mainContext.stackBottom, mainContext.stackSize);
#endif
            switchTsanFiber(mainContext.tsanFiber);
        },
        boost::coroutines::attributes(kStackSize, boost::coroutines::no_stack_unwind),
        GuardedStackAllocator(raw));
    coroutines.push_back(std::move(coroutine));

    // Start it once: it registers itself in the reusable pool and switches straight back.
    DispatcherContext target;
    target.stackBottom = raw->stackBottom;
    target.stackSize = kStackSize;
    target.tsanFiber = raw->tsanFiber;
    switchingFrom = starter;
    beginSwitch(&starter->fakeStack, starter, &target);
    raw->call();
    endSwitch(starter->fakeStack, nullptr);
}

void Dispatcher::runContextLoop(DispatcherContext& context, DispatcherContext* starter) {
    bool started = false;
    for (;;) {
        context.next = reusablePool;
        reusablePool = &context;
        if (!started) {
            started = true;
            switchingFrom = &context;
            beginSwitch(&context.fakeStack, &context, starter);
            (*context.coroutine->yield)();
            endSwitch(context.fakeStack, switchingFrom);
        } else {
            dispatch();
        }
        if (context.coroutine->quit) {
            return;
        }

        ++runningContexts;
        try {
            context.procedure();
        } catch (...) {
            // A spawned procedure's failure stays inside it; the spawner is not disturbed.
        }
        context.procedure = nullptr;
        context.interruptProcedure = nullptr;
        if (context.group != nullptr) {
            context.group->memberFinished(&context, *this);
            context.group = nullptr;
        }
        --runningContexts;
    }
}

}  // namespace System
