/*
 * Finds the shares worth sending in a slice of a batch's hashes, and folds each pool
 * acknowledgement into running totals.
 */
#include "mining/presigned/batch.h"

#include <stdexcept>

#include "common/string_tools.h"
#include "pow/veltrane_power.h"

using Pow::meetsDifficulty;
using Tavrin::PresignedShare;
using Tavrin::ShareTally;
using Tavrin::tallyPresignedShareReply;

namespace Mining {

uint64_t applyPresignedAcknowledgement(const Common::JsonValue& reply, uint32_t shareCount,
                                       ShareTally& totals) {
    // The whole reply is tallied into a local first, so a throw here happens before any total is
    // touched.
    const ShareTally tally = tallyPresignedShareReply(reply, shareCount);
    totals.accepted += tally.accepted;
    totals.rejected += tally.rejected;
    totals.stale += tally.stale;
    return tally.accepted;
}

std::vector<PresignedShare> collectPresignedShares(const std::vector<Crypto::Hash>& hashes,
                                                   std::size_t first, std::size_t count,
                                                   uint64_t difficulty) {
    // Written as a subtraction so that first + count cannot overflow. For example, with 10 hashes,
    // first 8 and count 3, 3 > 2 throws.
    if (first > hashes.size() || count > hashes.size() - first) {
        throw std::out_of_range("share range past the hashed records");
    }
    std::vector<PresignedShare> shares;
    for (std::size_t i = 0; i < count; ++i) {
        const Crypto::Hash& hash = hashes[first + i];
        if (meetsDifficulty(hash, difficulty)) {
            // The index is i, not first + i. With first 4, the hash at hashes[6] goes out as index
            // 2.
            shares.push_back(
                PresignedShare{static_cast<uint32_t>(i), Common::toHex(hash.data(), hash.size())});
        }
    }
    return shares;
}

}  // namespace Mining
