#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/json_value.h"
#include "crypto/hash.h"
#include "pool/pool_messages.h"

namespace Mining {

// Per-batch bookkeeping of the presigned run: the shares found among a batch's hashes and the
// share totals taken from the pool's acknowledgements. Plain functions, no shared state.

// Checks the pool's reply to a share body that carried `shareCount` shares and adds it to the
// totals; returns the reply's "accepted" value. A refused reply ("invalid pool acknowledgement",
// "invalid pool share results", or a JSON accessor error) throws and leaves the totals unchanged.
uint64_t applyPresignedAcknowledgement(const Common::JsonValue& reply, uint32_t shareCount,
                                       Tavrin::ShareTally& totals);

// One {"index", "pow"} share per hash in hashes[first .. first + count - 1] that meets the
// difficulty, in record order; "index" is the position within the batch (0 for `first`).
std::vector<Tavrin::PresignedShare> collectPresignedShares(const std::vector<Crypto::Hash>& hashes,
                                                           std::size_t first, std::size_t count,
                                                           uint64_t difficulty);

}  // namespace Mining
