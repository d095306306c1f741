#pragma once

// A name server that never answers, for tests of what a stalled host-name lookup does. It lives
// in a child process moved into private mount and network namespaces, in which /etc/resolv.conf
// names only this server and /etc/hosts knows only localhost, so that nothing outside the child
// changes and port 53 is free. That needs root; without it the run reports why, so that the
// test can skip. queries() and waitForQueries() are thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace TestSupport {

// A host name that no hosts file holds and that only the name server could answer.
inline constexpr const char* kUnansweredHost = "pool.qor-test.invalid";

class SilentNameServer {
  public:
    // Binds UDP 127.0.0.1:53 and reads (and drops) every query on a thread of its own; throws
    // std::runtime_error when the port cannot be bound.
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    std::uint64_t queries() const { return received.load(); }
    // True once at least `count` queries came in; false after `timeoutMs`.
    bool waitForQueries(std::uint64_t count, int timeoutMs) const;

  private:
    void readLoop();

    int socket = -1;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stopping{false};
    std::thread reader;
};

// What a run behind a silent name server gave back.
struct SilentNameServerRun {
    std::string unavailable;  // why the private name service could not be made; empty if it was
    int status = -1;          // the child's exit status (0: the body returned), -1: still running
    std::string output;       // what the body returned
    std::string error;        // the child's standard error (a sanitizer report would land here)
};

// Runs `body` in a child process in private mount and network namespaces whose only name server
// is a SilentNameServer, with the resolver's time-out at `resolverTimeoutSeconds` and one attempt
// per query. Waits for the child up to `timeoutMs` (then kills it). A body that throws ends the
// child with status 2, its message on standard error.
SilentNameServerRun runBehindSilentNameServer(
    int resolverTimeoutSeconds, const std::function<std::string(SilentNameServer&)>& body,
    int timeoutMs);

// The number of threads of the calling process.
std::size_t processThreadCount();

// "lookup_ended=1" once the process is back to `threadsBefore` threads within 30 s (the lookups
// left behind have ended), else "lookup_ended=0"; a finding line for a body's report.
std::string lookupEndedFinding(std::size_t threadsBefore);

// A body's findings are "name=value" lines; these read one back by name: its text ("" when
// missing), or its value as a number (-1 when missing or not a number).
std::string finding(const std::string& report, const std::string& name);
long long findingNumber(const std::string& report, const std::string& name);

}  // namespace TestSupport
