/*
 * Turns JSON fault descriptions into Fault values and keeps a mutex-guarded queue of them for
 * request handlers to consume. parseFault reads the kind first, sets that kind's defaults, then
 * applies each other member, throwing std::runtime_error on an unknown name, an unknown member or
 * an out-of-range value. FaultPlan::take scans the queue in insertion order for the first fault
 * whose path equals the request path or is "*", returns a copy and counts one use. A fault leaves
 * the queue when its count reaches zero; a count of -1 is never decremented, so that fault stays
 * until clear.
 */
#include "tools/pool_simulator/fault_plan.h"

#include <map>
#include <stdexcept>

#include "common/string_tools.h"

namespace PoolSimulation {

namespace {

// An error page far larger than any client should read, yet one the simulator can still build.
constexpr int64_t kMaxPadBytes = 200000000;

}  // namespace

Fault parseFault(const Common::JsonValue& description) {
    // Built once, on the first call; a name missing from the map is rejected just below.
    static const std::map<std::string, Fault::Kind> kinds = {
        {"drop_before", Fault::Kind::DropBefore},
        {"drop_during", Fault::Kind::DropDuring},
        {"delay", Fault::Kind::Delay},
        {"status", Fault::Kind::Status},
        {"malformed_json", Fault::Kind::MalformedJson},
        {"wrong_protocol", Fault::Kind::WrongProtocol},
        {"oversized", Fault::Kind::Oversized},
        {"close", Fault::Kind::Close},
        {"no_keep_alive", Fault::Kind::NoKeepAlive},
        {"stale", Fault::Kind::Stale},
        {"hold", Fault::Kind::Hold},
        {"raw", Fault::Kind::Raw},
        {"cut_head", Fault::Kind::CutHead},
        {"slow", Fault::Kind::Slow},
        {"interim", Fault::Kind::Interim},
    };
    Fault fault;
    const std::string& name = description["fault"].getString();
    const auto kind = kinds.find(name);
    if (kind == kinds.end()) {
        throw std::runtime_error("unknown fault " + name);
    }
    fault.kind = kind->second;
    // Defaults that depend on the kind are set before the members are read, so an explicit
    // "status" or "delay_ms" still overrides them: Raw answers 200, Interim sends 100, and Slow
    // pauses 20 ms between pieces.
    if (fault.kind == Fault::Kind::Raw) {
        fault.status = 200;
    } else if (fault.kind == Fault::Kind::Interim) {
        fault.status = 100;
    } else if (fault.kind == Fault::Kind::Slow) {
        fault.delayMs = 20;
    }
    for (const auto& [member, value] : description.getObject()) {
        if (member == "fault") {
            continue;
        } else if (member == "path") {
            fault.path = value.getString();
            if (fault.path != "/work" && fault.path != "/share" && fault.path != "*") {
                throw std::runtime_error("fault path must be /work, /share or *");
            }
        } else if (member == "times") {
            fault.times = value.getInteger();
            // Zero and anything below -1 are refused; -1 means the fault applies until it is
            // cleared.
            if (fault.times == 0 || fault.times < -1) {
                throw std::runtime_error("fault times must be -1 or at least 1");
            }
        } else if (member == "status") {
            const int64_t status = value.getInteger();
            // This range check applies to every kind; Interim adds a narrower one below.
            if (status < 100 || status > 999) {
                throw std::runtime_error("fault status must be a three-digit code");
            }
            fault.status = static_cast<int>(status);
            // The kind is known before the loop starts, so this check holds whatever order the
            // members arrive in.
            if (fault.kind == Fault::Kind::Interim && (status < 100 || status > 199)) {
                throw std::runtime_error("interim status must be 1xx");
            }
        } else if (member == "error") {
            fault.error = value.getString();
        } else if (member == "delay_ms") {
            fault.delayMs = value.getInteger();
        } else if (member == "retry_after") {
            fault.retryAfter = value.getString();
            // The value becomes a header line, so a CR or LF inside it would start a new header;
            // such values are refused.
            for (char c : fault.retryAfter) {
                if (c == '\r' || c == '\n') {
                    throw std::runtime_error("fault retry_after must be one line");
                }
            }
        } else if (member == "cut_at") {
            fault.cutAt = value.getInteger();
            if (fault.cutAt < 0) {
                throw std::runtime_error("fault cut_at must not be negative");
            }
        } else if (member == "piece_bytes") {
            fault.pieceBytes = value.getInteger();
            if (fault.pieceBytes < 1) {
                throw std::runtime_error("fault piece_bytes must be at least 1");
            }
        } else if (member == "pad_bytes") {
            fault.padBytes = value.getInteger();
            // The upper bound keeps a padded error page buildable in memory.
            if (fault.padBytes < 0 || fault.padBytes > kMaxPadBytes) {
                throw std::runtime_error("fault pad_bytes must be 0 to 200000000");
            }
        } else if (member == "body") {
            fault.body = value.getString();
        } else if (member == "body_hex") {
            std::vector<unsigned char> bytes;
            // Hex that does not decode rejects the whole fault.
            if (!Common::fromHex(value.getString(), bytes)) {
                throw std::runtime_error("fault body_hex is not hex");
            }
            // "body" and "body_hex" both write fault.body, so whichever member is applied later
            // wins.
            fault.body.assign(bytes.begin(), bytes.end());
        } else if (member == "content_type") {
            fault.contentType = value.getString();
        } else if (member == "connection") {
            fault.connection = value.getString();
        } else if (member == "omit_content_length") {
            fault.omitContentLength = value.getBool();
        } else {
            throw std::runtime_error("unknown fault member " + member);
        }
    }
    return fault;
}

void FaultPlan::add(Fault fault) {
    Common::MutexLock lock(mutex);
    faults.push_back(std::move(fault));
}

void FaultPlan::clear() {
    Common::MutexLock lock(mutex);
    faults.clear();
}

std::optional<Fault> FaultPlan::take(const std::string& path) {
    Common::MutexLock lock(mutex);
    // Faults are checked in the order they were added; the first one matching this path or "*" is
    // used.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->path != "*" && it->path != path) {
            continue;
        }
        // Copied before the count changes, so the caller sees the fault as it stood before this
        // use.
        Fault fault = *it;
        // Only positive counts are decremented. For example, times 2 leaves 1 after the first
        // take, and the second take reaches 0 and removes the fault.
        if (it->times > 0 && --it->times == 0) {
            // The function returns right after the erase, so the invalidated iterator is never
            // used again.
            faults.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

std::size_t FaultPlan::pending() const {
    Common::MutexLock lock(mutex);
    return faults.size();
}

}  // namespace PoolSimulation
