/*
 * Keeps the latest kRemembered identities in arrival order and throws when a new one matches any
 * of them.
 */
#include "mining/recent_work.h"

#include <algorithm>

namespace Mining {

void RecentWork::remember(const std::string& identity, const std::string& what) {
    if (std::find(identities.begin(), identities.end(), identity) != identities.end()) {
        throw RepeatedWorkError(what);
    }
    identities.push_back(identity);
    if (identities.size() > kRemembered) {
        identities.pop_front();
    }
}

}  // namespace Mining
