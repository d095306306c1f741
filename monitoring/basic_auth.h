#pragma once

// HTTP basic authentication against the web configuration's users and their bcrypt hashes
// (crypt_r from libxcrypt). A bcrypt check costs tens of milliseconds of CPU, so successful
// checks are remembered (keyed by user, hash and a digest of the password, as the exporters do)
// and the checks not answered from that memory are bounded, in number (about 2 a second) and
// in the CPU time they took (a few per cent of one core, whatever the hashes' cost): beyond the
// bound a request is answered "busy" (429) without a check, so a flood of wrong passwords
// cannot take the cores from hashing. Not thread-safe: the listener's thread owns it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
        // The CPU time checks may take: this share of one core, with up to `cpuBurst` at once
        // (two checks at cost 10 take about 0.1 s). A check runs while any is left.
        double cpuShare = 0.025;
        std::chrono::nanoseconds cpuBurst = std::chrono::milliseconds(200);
        // The CPU time the calling thread has used; the thread's CPU clock when empty.
        std::function<std::chrono::nanoseconds()> threadCpuTime;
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
    // Whether the CPU budget allows a check now (it fills with the clock's time).
    bool cpuBudgetLeft();
    std::chrono::nanoseconds threadCpuTime() const;

    const std::map<std::string, std::string> users;
    const Limits limits;
    TokenBucket checkBudget;
    const Common::Clock& clock;
    std::chrono::nanoseconds cpuLeft;
    Common::SteadyTime cpuFilledAt;
    std::set<Digest> remembered;
    std::uint64_t checks = 0;
};

}  // namespace Monitoring
