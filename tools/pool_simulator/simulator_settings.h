#pragma once

#include <cstdint>
#include <string>

#include "common/json_value.h"

namespace PoolSimulation {

// What the simulated pool hands out. A plain value; the simulator copies it under its lock.
struct SimulatorSettings {
    // Local-sign jobs.
    int64_t difficulty = 1;  // share difficulty of every job
    int64_t range = 0;       // nonces per job; 0 = as many as the miner asked for
    int64_t start = 0;       // first nonce of every job
    int64_t nonceOffset = 39;
    int64_t blobSize = 76;
    int64_t height = 1000;
    // Presigned batches.
    int64_t presignedDifficulty = 1;
    bool packed = true;  // packed envelope when the miner asks for it, else JSON + Base64
    // Mixed into every seed, blob and record, so two simulators with different secrets differ.
    std::string secret = "qor-pool-simulator";
};

// Applies the members present in `changes` ("difficulty", "range", "start", "nonce_offset",
// "blob_size", "height", "presigned_difficulty", "packed"); throws std::runtime_error on an
// unknown member, a wrong type or a value out of range.
void applySettings(SimulatorSettings& settings, const Common::JsonValue& changes);

Common::JsonValue settingsToJson(const SimulatorSettings& settings);

}  // namespace PoolSimulation
