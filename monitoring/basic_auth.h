#pragma once

// HTTP basic authentication against the web configuration's users and their bcrypt hashes
// (crypt_r from libxcrypt). A bcrypt check costs tens of milliseconds of CPU, so successful
// checks are remembered (keyed by user, hash and a digest of the password, as the exporters do)
// and the checks not answered from that memory are bounded: beyond the bound a request is
// answered "busy" (429) without a check, so a flood of wrong passwords cannot take the cores
// from hashing. Not thread-safe: the listener's thread owns it.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "monitoring/token_bucket.h"

namespace Monitoring {

class BasicAuth {
  public:
    enum class Verdict { allowed, denied, busy };

    struct Limits {
        // Uncached bcrypt checks: about 2 a second at most, 2 at once.
        std::chrono::nanoseconds checkInterval = std::chrono::milliseconds(500);
        unsigned checkBurst = 2;
        std::size_t cacheEntries = 256;  // forgotten all at once when full
    };

    // No users: every request is allowed.
    BasicAuth(std::map<std::string, std::string> users, const Common::Clock& clock, Limits limits);
    BasicAuth(std::map<std::string, std::string> users, const Common::Clock& clock)
        : BasicAuth(std::move(users), clock, Limits{}) {}

    bool required() const { return !users.empty(); }
    // `authorization`: the request's Authorization header, empty when it has none.
    Verdict check(std::string_view authorization);
    // bcrypt checks run so far.
    std::uint64_t hashChecks() const { return checks; }

  private:
    using Digest = std::array<unsigned char, 32>;

    bool bcryptMatches(const std::string& password, const std::string& hash);

    const std::map<std::string, std::string> users;
    const Limits limits;
    TokenBucket checkBudget;
    std::set<Digest> remembered;
    std::uint64_t checks = 0;
};

}  // namespace Monitoring
