#pragma once

// A run's pool list of a single pool, for the tests that mine against one pool: the run, the
// fetcher, the submitters and the pipeline take a roster's pools whatever their number.

#include <utility>
#include <vector>

#include "mining/pool_roster.h"
#include "pool/pool_connection.h"

namespace TestSupport {

inline std::vector<Mining::RosterPool> onePool(Tavrin::ConnectionFactory factory) {
    std::vector<Mining::RosterPool> pools;
    pools.emplace_back("", std::move(factory));
    return pools;
}

}  // namespace TestSupport
