/*
 * Checks and applies JSON changes to a SimulatorSettings value, and writes settings back out as
 * JSON. applySettings edits a copy and assigns it only once every member and the offset/size check
 * pass, so a throw leaves the caller's settings unchanged. settingsToJson emits the eight members
 * applySettings accepts, but not the secret.
 */
#include "tools/pool_simulator/simulator_settings.h"

#include <stdexcept>

namespace PoolSimulation {

namespace {

// Reads the value as an integer and throws, naming the setting, when it is below the minimum; for
// example "range": -1 fails with "must be at least 0".
int64_t readAtLeast(const Common::JsonValue& value, const std::string& name, int64_t minimum) {
    const int64_t number = value.getInteger();
    if (number < minimum) {
        throw std::runtime_error("setting " + name + " must be at least " +
                                 std::to_string(minimum));
    }
    return number;
}

}  // namespace

void applySettings(SimulatorSettings& settings, const Common::JsonValue& changes) {
    SimulatorSettings updated = settings;
    for (const auto& [name, value] : changes.getObject()) {
        if (name == "difficulty") {
            updated.difficulty = readAtLeast(value, name, 1);
        } else if (name == "range") {
            updated.range = readAtLeast(value, name, 0);
        } else if (name == "start") {
            updated.start = readAtLeast(value, name, 0);
        } else if (name == "nonce_offset") {
            updated.nonceOffset = readAtLeast(value, name, 0);
        } else if (name == "blob_size") {
            // At least 4 bytes, so a 4-byte nonce fits at offset 0.
            updated.blobSize = readAtLeast(value, name, 4);
        } else if (name == "height") {
            // Any integer is taken, negative included.
            updated.height = value.getInteger();
        } else if (name == "presigned_difficulty") {
            updated.presignedDifficulty = readAtLeast(value, name, 1);
        } else if (name == "packed") {
            updated.packed = value.getBool();
        } else {
            throw std::runtime_error("unknown setting " + name);
        }
    }
    // Checked after the loop, so it sees the combined new values whatever order the members came
    // in. With blob_size 76, nonce_offset 72 passes (76) but 73 fails (77).
    if (updated.nonceOffset + 4 > updated.blobSize) {
        throw std::runtime_error("nonce_offset + 4 must not exceed blob_size");
    }
    // Reached only when nothing threw above.
    settings = updated;
}

Common::JsonValue settingsToJson(const SimulatorSettings& settings) {
    Common::JsonValue json(Common::JsonValue::OBJECT);
    json.set("blob_size", Common::JsonValue(settings.blobSize));
    json.set("difficulty", Common::JsonValue(settings.difficulty));
    json.set("height", Common::JsonValue(settings.height));
    json.set("nonce_offset", Common::JsonValue(settings.nonceOffset));
    json.set("packed", Common::JsonValue(settings.packed));
    json.set("presigned_difficulty", Common::JsonValue(settings.presignedDifficulty));
    json.set("range", Common::JsonValue(settings.range));
    json.set("start", Common::JsonValue(settings.start));
    return json;
}

}  // namespace PoolSimulation
