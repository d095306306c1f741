#pragma once

// Lock rules the compiler checks. Under clang with -Wthread-safety (the sanitizer build) these
// attributes tell the analysis which mutex guards a member and which functions need, take or
// release one; an access that breaks the rule fails to compile. Under other compilers the macros
// are empty and Mutex and MutexLock are plain std::mutex and std::unique_lock.
//
//   mutable Common::Mutex mutex;
//   std::deque<Task> tasks GUARDED_BY(mutex);
//   void drop() REQUIRES(mutex);               // the caller holds it
//   Common::MutexLock lock(mutex);             // holds it to the end of the scope

#include <mutex>

#if defined(__clang__)
#define QOR_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define QOR_THREAD_ANNOTATION(attribute)
#endif

// A type that is a lock: Mutex below.
#define CAPABILITY(name) QOR_THREAD_ANNOTATION(capability(name))
// An object that holds a lock for its lifetime: MutexLock below.
#define SCOPED_CAPABILITY QOR_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the mutex held; PT_: the same for what a pointer points to.
#define GUARDED_BY(mutex) QOR_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) QOR_THREAD_ANNOTATION(pt_guarded_by(mutex))

// Lock order between two mutexes that may be held at once.
#define ACQUIRED_BEFORE(...) QOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// A function called with the mutex held, or one that must not be (it takes the mutex itself).
#define REQUIRES(...) QOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes or releases the mutex (no argument: the object itself).
#define ACQUIRE(...) QOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// Tells the analysis the mutex is held here (checked by nothing at run time).
#define ASSERT_CAPABILITY(mutex) QOR_THREAD_ANNOTATION(assert_capability(mutex))
// A function that returns a reference to the mutex.
#define RETURN_CAPABILITY(mutex) QOR_THREAD_ANNOTATION(lock_returned(mutex))

// A function the analysis cannot follow; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS QOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Common {

// std::mutex as the analysis sees it. Lock it with MutexLock; lock() and unlock() exist for the
// standard lock types, which the analysis does not follow.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, or between unlock() and lock() calls of its
// own. Waiting on a std::condition_variable goes through asUniqueLock(): the wait releases and
// retakes the mutex inside the call, so to the code around it the mutex stays held, as the
// analysis assumes. A predicate given to the wait runs with the mutex held and says so:
//   changed.wait(lock.asUniqueLock(), [this]() REQUIRES(mutex) { return !tasks.empty(); });
// This keeps std::condition_variable (std::condition_variable_any would add a second internal
// mutex and a shared allocation to every wait).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    std::unique_lock<std::mutex>& asUniqueLock() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace Common
