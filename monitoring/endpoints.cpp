/*
 * Maps a request to a reply in a fixed order: unknown path 404, known path with another method
 * 405, then the monitor's metrics, health verdict or status JSON.
 */
#include "monitoring/endpoints.h"

namespace Monitoring {

namespace {

constexpr const char* kTextContentType = "text/plain; charset=utf-8";
constexpr const char* kJsonContentType = "application/json";

HttpReply textReply(unsigned status, std::string body) {
    return HttpReply{status, kTextContentType, std::move(body) + "\n", ""};
}

}  // namespace

HttpReply answerRequest(MinerMonitor& monitor, std::string_view method, std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    // The path is tested before the method, so an unknown path gets 404 whatever the method.
    const bool known = path == "/metrics" || path == "/health" || path == "/status";
    if (!known) {
        return textReply(404, "not found");
    }
    if (method != "GET" && method != "HEAD") {
        HttpReply reply = textReply(405, "method not allowed");
        reply.allow = "GET, HEAD";
        return reply;
    }
    if (path == "/metrics") {
        return HttpReply{200, kMetricsContentType, monitor.metricsText(), ""};
    }
    if (path == "/health") {
        const HealthReport health = monitor.health();
        return textReply(health.healthy ? 200 : 503, health.reason);
    }
    // Only "/status" remains here.
    return HttpReply{200, kJsonContentType, monitor.statusJson(), ""};
}

}  // namespace Monitoring
