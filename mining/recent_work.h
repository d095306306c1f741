#pragma once

// A pool that hands out the same work twice (a reply repeated by a broken pool or proxy) must
// not have it mined twice: each work path remembers what its pool handed out lately and refuses
// a repeat. The refusal is an outage to the caller: the request is asked again, since the pool
// owes it work of its own. External synchronization required.

#include <cstddef>
#include <deque>
#include <string>

#include "pool/pool_connection.h"

namespace Mining {

// The refusal of work a pool handed out before.
struct RepeatedWorkError : Tavrin::PoolTransportError {
    explicit RepeatedWorkError(const std::string& what)
        : Tavrin::PoolTransportError("pool sent " + what + " again") {}
};

class RecentWork {
  public:
    // How many of the latest pieces of work are remembered.
    static constexpr std::size_t kRemembered = 64;

    // Remembers `identity` (what makes the work itself, not only its name: a pool that restarted
    // may use a name again for new work). Throws RepeatedWorkError naming the work as `what`
    // ("job j") when it is among the remembered ones.
    void remember(const std::string& identity, const std::string& what);

  private:
    std::deque<std::string> identities;
};

}  // namespace Mining
