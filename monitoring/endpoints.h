#pragma once

// The three monitoring paths and what each answers: "/metrics" (Prometheus text format 0.0.4),
// "/health" (200 "ok" or 503 with the reason) and "/status" (one JSON object). Only GET and HEAD
// are served, on those paths only. Thread-safe as far as the monitor is (it is).

#include <string>
#include <string_view>

#include "monitoring/miner_monitor.h"

namespace Monitoring {

struct HttpReply {
    unsigned status = 200;
    std::string contentType;
    std::string body;   // also sized for HEAD, whose reply carries no body
    std::string allow;  // the Allow header of a 405 reply; empty otherwise
};

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The reply to `method` on `target` (a path, optionally followed by "?" and a query, which is
// ignored). HEAD gets the same reply as GET; the listener leaves its body out.
HttpReply answerRequest(MinerMonitor& monitor, std::string_view method, std::string_view target);

}  // namespace Monitoring
