#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "common/thread_annotations.h"

namespace PoolSimulation {

// One misbehaviour to show the miner on the next matching request(s).
struct Fault {
    enum class Kind {
        DropBefore,     // read the request, close without a reply
        DropDuring,     // send the head and part of the body, then close
        Delay,          // wait delayMs, then answer normally
        Status,         // answer `status` with {"error": error}
        MalformedJson,  // 200 with a body that is not JSON
        WrongProtocol,  // a normal-looking work reply with another protocol tag
        Oversized,      // 200 with a body one byte over the miner's 4 MiB bound
        Close,          // answer normally with "Connection: close", then close
        NoKeepAlive,    // answer normally without a Connection header (connection kept)
        Stale,          // answer a presigned share request with status "stale"
        Hold,           // never answer: keep the request open until released or stopped
        Raw,            // answer exactly status/contentType/body/connection as given
        CutHead,        // send the first cutAt bytes of the reply head, then close
        Slow,           // answer normally, written in pieces of pieceBytes, delayMs apart
        Interim,        // an interim 1xx reply (status) first, then the normal answer
    };
    Kind kind = Kind::Status;
    std::string path = "*";  // "/work", "/share" or "*" (both)
    int64_t times = 1;       // how many requests it hits; -1 = until cleared
    int status = 503;
    std::string error = "busy";
    int64_t delayMs = 0;
    std::string body;
    std::string contentType = "application/json";
    std::string connection = "keep-alive";  // empty: no Connection header
    bool omitContentLength = false;
    std::string retryAfter;   // "status" and "raw": a Retry-After header when not empty
    int64_t cutAt = -1;       // "cut_head": bytes of the head sent; -1 = half of it
    int64_t pieceBytes = 16;  // "slow": bytes per write
    int64_t padBytes = 0;     // "status": the JSON error body padded to this many bytes
};

// Parses {"fault": KIND, "path", "times", "status", "error", "delay_ms", "body", "body_hex",
// "content_type", "connection", "omit_content_length", "retry_after", "cut_at",
// "piece_bytes", "pad_bytes"}; throws std::runtime_error.
Fault parseFault(const Common::JsonValue& description);

// The faults still waiting to hit a request, first added first used. Thread-safe.
class FaultPlan {
  public:
    void add(Fault fault);
    void clear();
    // The first fault for this path, counted as used; none when nothing waits for it.
    std::optional<Fault> take(const std::string& path);
    std::size_t pending() const;

  private:
    mutable Common::Mutex mutex;
    std::vector<Fault> faults GUARDED_BY(mutex);
};

}  // namespace PoolSimulation
