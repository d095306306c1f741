/*
 * Checks Basic credentials in a fixed order: parse the header, fold user, hash and password into
 * one SHA3-256 digest, answer from remembered digests, then spend from two budgets before running
 * bcrypt. The budgets are a token bucket that counts checks and a CPU-time allowance that fills
 * with clock time. Password bytes are wiped from every temporary buffer, whatever the verdict.
 */
#include "monitoring/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "common/string_tools.h"
#include "crypto/fips202.h"
#include "crypto/wipe.h"

namespace Monitoring {

namespace {

// Compared against when the user is unknown, so that an unknown name costs the same time as a
// wrong password (the hash of a random password nobody knows, cost 10 like the examples).
constexpr const char* kUnknownUserHash =
    "$2b$10$8Jd7oQ0y2pZk0uJrGQ4W4.R8zQb7iNwqY8mV0a9cQ0z8b5o1wC1eS";

}  // namespace

BasicAuth::BasicAuth(std::map<std::string, std::string> users, const Common::Clock& clock,
                     Limits limits)
    : users(std::move(users)),
      limits(limits),
      checkBudget(limits.checkInterval, limits.checkBurst, clock),
      clock(clock),
      cpuLeft(limits.cpuBurst),
      cpuFilledAt(clock.now()) {}

bool BasicAuth::cpuBudgetLeft() {
    const Common::SteadyTime now = clock.now();
    const auto earned = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::nano>(static_cast<double>((now - cpuFilledAt).count()) *
                                                 limits.cpuShare));
    cpuLeft = std::min(limits.cpuBurst, cpuLeft + earned);
    cpuFilledAt = now;
    return cpuLeft.count() > 0;
}

bool BasicAuth::bcryptMatches(const std::string& password, const std::string& hash) {
    ++checks;
    const std::chrono::nanoseconds before = threadCpuTime();
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    // A result starting with '*' is crypt's failure token. The length test comes first because
    // CRYPTO_memcmp compares a fixed number of bytes in constant time.
    const bool matches = result != nullptr && result[0] != '*' &&
                         std::string_view(result).size() == hash.size() &&
                         CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
    // The crypt work area holds state derived from the password.
    Crypto::wipe(data.get(), sizeof(crypt_data));
    // Charges the measured thread CPU time, not wall time, so time spent waiting for a core is not
    // counted.
    cpuLeft -= threadCpuTime() - before;
    return matches;
}

std::chrono::nanoseconds BasicAuth::threadCpuTime() const {
    // A supplied function replaces the thread's CPU clock.
    if (limits.threadCpuTime) {
        return limits.threadCpuTime();
    }
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

BasicAuth::Verdict BasicAuth::check(std::string_view authorization) {
    if (users.empty()) {
        return Verdict::allowed;
    }
    constexpr std::string_view kScheme = "Basic ";
    // A header of only "Basic " or shorter, or with any other scheme, is denied without any
    // hashing.
    if (authorization.size() <= kScheme.size() ||
        authorization.substr(0, kScheme.size()) != kScheme) {
        return Verdict::denied;
    }
    std::string credentials =
        Common::base64Decode(std::string(authorization.substr(kScheme.size())));
    // The first colon splits the pair, so a user name cannot contain one but a password can.
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos) {
        Crypto::wipe(credentials.data(), credentials.size());
        return Verdict::denied;
    }
    const std::string user = credentials.substr(0, colon);
    std::string password = credentials.substr(colon + 1);
    Crypto::wipe(credentials.data(), credentials.size());

    const auto found = users.find(user);
    const std::string& hash = found != users.end() ? found->second : std::string(kUnknownUserHash);
    // User, hash and password in one digest: a changed hash or password never matches an old
    // entry, and the memory holds no password.
    std::string keyed = user;
    keyed.push_back('\0');
    keyed += hash;
    keyed.push_back('\0');
    keyed += password;
    Digest digest{};
    Crypto::sha3_256(keyed.data(), keyed.size(), digest.data());
    Crypto::wipe(keyed.data(), keyed.size());

    Verdict verdict = Verdict::denied;
    // Only known users are answered from memory.
    if (found != users.end() && remembered.count(digest) != 0) {
        verdict = Verdict::allowed;
    } else if (!cpuBudgetLeft() || !checkBudget.take()) {
        verdict = Verdict::busy;
    } else if (bcryptMatches(password, hash) && found != users.end()) {
        // Clears the whole set at the limit rather than evicting single entries.
        if (remembered.size() >= limits.cacheEntries) {
            remembered.clear();
        }
        remembered.insert(digest);
        verdict = Verdict::allowed;
    }
    Crypto::wipe(password.data(), password.size());
    return verdict;
}

}  // namespace Monitoring
