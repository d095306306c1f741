#include "system/name_lookups.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <new>
#include <thread>

#include "system/interrupted_exception.h"
#include "system/operation_wait.h"

namespace System {

struct NameLookups::Lookup {
    // Starts with its first waiter, before its thread can end.
    Lookup(std::string host, std::shared_ptr<Waiter> first)
        : host(std::move(host)), waiters{std::move(first)} {}

    const std::string host;
    Common::Mutex mutex;
    bool finished GUARDED_BY(mutex) = false;
    NameLookupResult result GUARDED_BY(mutex);  // set when finished
    // Those still waiting; the lookup's thread wakes them through their io_contexts when it ends.
    std::vector<std::shared_ptr<Waiter>> waiters GUARDED_BY(mutex);
};

struct NameLookups::Waiter {
    // The waiter's dispatcher's io_context: used by the lookup's thread only while the waiter is
    // in Lookup::waiters, under the lookup's mutex, which the waiter takes before it leaves.
    boost::asio::io_context* ioContext = nullptr;
    // The rest belongs to the waiter's dispatcher thread: the completion of its wait, called at
    // most once, and only while `waiting` (the wait's state lives on the waiter's stack).
    std::function<void(const boost::system::error_code&)> wake;
    bool waiting = true;
};

NameLookupResult lookUpIpv4(const std::string& host, int flags) {
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    NameLookupResult result;
    result.code = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (result.code != 0) {
        return result;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        result.addresses.push_back(ntohl(address->sin_addr.s_addr));
    }
    if (result.addresses.empty()) {
        result.code = EAI_NONAME;  // a success without an address is of no use either
    }
    return result;
}

NameLookupResult NameLookups::wait(Dispatcher& dispatcher, const std::string& host) {
    if (dispatcher.takeInterrupted()) {
        throw InterruptedException();
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->ioContext = &dispatcher.getIoContext();
    const std::shared_ptr<Lookup> lookup = join(host, waiter);

    // Every way out passes the lookup's mutex: once past it, the lookup's thread sends nothing
    // more to this dispatcher, which may then go.
    class LeaveOnExit {
      public:
        LeaveOnExit(Lookup& lookup, Waiter& waiter) : lookup(lookup), waiter(waiter) {}
        ~LeaveOnExit() { leave(lookup, waiter); }
        LeaveOnExit(const LeaveOnExit&) = delete;
        LeaveOnExit& operator=(const LeaveOnExit&) = delete;

      private:
        Lookup& lookup;
        Waiter& waiter;
    } leaveOnExit(*lookup, *waiter);

    waitForOperation(
        dispatcher,
        [lookup, waiter] {
            // Abandons the lookup: it goes on without this waiter.
            if (waiter->waiting) {
                leave(*lookup, *waiter);
                waiter->wake(boost::asio::error::operation_aborted);
            }
        },
        [&waiter](auto completion) { waiter->wake = completion; });

    Common::MutexLock lock(lookup->mutex);
    return lookup->result;
}

void NameLookups::leave(Lookup& lookup, Waiter& waiter) {
    Common::MutexLock lock(lookup.mutex);
    std::erase_if(lookup.waiters, [&waiter](const std::shared_ptr<Waiter>& entry) {
        return entry.get() == &waiter;
    });
    waiter.waiting = false;
}

std::shared_ptr<NameLookups::Lookup> NameLookups::join(const std::string& host,
                                                       const std::shared_ptr<Waiter>& waiter) {
    Common::MutexLock tableLock(mutex);
    std::erase_if(running, [](const auto& entry) { return entry.second.expired(); });
    const auto found = running.find(host);
    if (found != running.end()) {
        if (std::shared_ptr<Lookup> lookup = found->second.lock()) {
            Common::MutexLock lock(lookup->mutex);
            if (!lookup->finished) {
                lookup->waiters.push_back(waiter);
                return lookup;
            }
        }
    }
    auto lookup = std::make_shared<Lookup>(host, waiter);
    running[host] = lookup;
    try {
        // Detached: a lookup stuck on a dead name server must not hold whoever gave it up.
        std::thread([lookup] { run(lookup); }).detach();
    } catch (...) {
        running.erase(host);
        throw;
    }
    return lookup;
}

void NameLookups::run(const std::shared_ptr<Lookup>& lookup) {
    NameLookupResult result;
    try {
        result = lookUpIpv4(lookup->host, 0);
    } catch (const std::bad_alloc&) {
        result = NameLookupResult{EAI_MEMORY, {}};
    }
    Common::MutexLock lock(lookup->mutex);
    lookup->result = std::move(result);
    lookup->finished = true;
    for (const std::shared_ptr<Waiter>& waiter : lookup->waiters) {
        try {
            boost::asio::post(*waiter->ioContext, [waiter] {
                // Runs on the waiter's dispatcher thread; the waiter may have left meanwhile.
                if (waiter->waiting) {
                    waiter->waiting = false;
                    waiter->wake(boost::system::error_code());
                }
            });
        } catch (const std::bad_alloc&) {
            // That waiter is not woken: it ends at its interruption or its time limit.
        }
    }
    lookup->waiters.clear();
}

}  // namespace System
