#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "system/dispatcher.h"

namespace System {

// What getaddrinfo gave for one host name (IPv4, stream, TCP): its result code and, when that is
// 0, the addresses in the order returned, in host byte order.
struct NameLookupResult {
    int code = 0;
    std::vector<uint32_t> addresses;
};

// Runs that getaddrinfo at once on the calling thread, with `flags` as its hint flags. With
// AI_NUMERICHOST it only reads an address literal and never asks a name server.
NameLookupResult lookUpIpv4(const std::string& host, int flags);

// Host-name lookups, each run by getaddrinfo on a detached thread of its own, so that the context
// waiting for one stays interruptible like any other wait on its dispatcher. A waiter that is
// interrupted abandons its lookup; the lookup's thread ends on its own when getaddrinfo returns
// and touches nothing but the state it shares with its waiters, so the waiter's dispatcher may be
// gone by then.
//
// A lookup of a name that is still running is joined instead of started again: retries against a
// name server that never answers add no thread while the first lookup is stuck. Give every
// resolver that looks up the same pool one object (the connection factory does) to bound the
// threads left behind by abandoned lookups to one per name. Thread-safe.
class NameLookups {
  public:
    NameLookups() = default;
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // Suspends the current context of `dispatcher` (other contexts run meanwhile) until the lookup
    // of `host` ends, and returns its result. Throws InterruptedException when the context is or
    // gets interrupted first, std::system_error when no thread can be started for the lookup.
    NameLookupResult wait(Dispatcher& dispatcher, const std::string& host);

  private:
    struct Lookup;  // one running lookup and its waiters; shared with the lookup's thread
    struct Waiter;  // one waiting context; shared with the lookup and the handler sent to it

    // The body of a lookup's thread: looks the name up, then wakes every waiter still there.
    static void run(const std::shared_ptr<Lookup>& lookup);
    // Takes `waiter` out of `lookup`, so that nothing is sent to it any more.
    static void leave(Lookup& lookup, Waiter& waiter);
    // The running lookup of `host` with `waiter` registered in it, started when there is none.
    std::shared_ptr<Lookup> join(const std::string& host, const std::shared_ptr<Waiter>& waiter)
        EXCLUDES(mutex);

    Common::Mutex mutex;
    // By host name; expired ones pruned.
    std::map<std::string, std::weak_ptr<Lookup>> running GUARDED_BY(mutex);
};

}  // namespace System
