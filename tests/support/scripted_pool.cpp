/*
 * Puts a JSON handler in front of a LoopbackHttpServer: each received request is parsed, passed to
 * the test's handler, and the ScriptedReply it returns becomes the server's reply in the
 * connection mode chosen at construction. The server keeps the raw request log; requests()
 * rebuilds the parsed view from it on every call, so the view covers everything received up to
 * then.
 */
#include "tests/support/scripted_pool.h"

#include <optional>
#include <stdexcept>

namespace TestSupport {

namespace {

// A request whose body is not JSON has no place in a pool's log (and ends its connection).
std::optional<ScriptedRequest> parsed(const ReceivedRequest& request) {
    try {
        return ScriptedRequest{request.target, Common::JsonValue::fromString(request.body),
                               request.receivedAt};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ServerReply answer(const ScriptedPool::Handler& handler, ScriptedPool::Connections connections,
                   const ReceivedRequest& received) {
    ServerReply reply;
    // An unparseable body is dropped without calling the handler.
    const std::optional<ScriptedRequest> request = parsed(received);
    if (!request) {
        reply.drop = true;
        return reply;
    }
    ScriptedReply scripted;
    try {
        scripted = handler(*request);
    } catch (...) {
        scripted.status = 500;
        scripted.body = "{\"error\":\"test handler failed\"}";
    }
    // One flag sets both the Connection header and whether the server closes after writing, so the
    // two always agree.
    const bool close = connections == ScriptedPool::Connections::closeAfterReply;
    reply.drop = scripted.dropConnection;
    reply.hold = scripted.hold;
    reply.trickle = scripted.trickle;
    reply.closeAfter = close;
    reply.bytes = LoopbackHttpServer::response(
        scripted.status, scripted.body,
        "Content-Type: " + scripted.contentType + "\r\n" + scripted.extraHeaders,
        close ? "close" : "keep-alive");
    return reply;
}

}  // namespace

ScriptedPool::ScriptedPool(Handler handler, Connections connections)
    : server([handler = std::move(handler), connections](const ReceivedRequest& request) {
          return answer(handler, connections, request);
      }) {}

std::vector<ScriptedRequest> ScriptedPool::requests() const {
    std::vector<ScriptedRequest> all;
    for (const ReceivedRequest& received : server.requests()) {
        // Requests whose body is not JSON are skipped here, just as they were dropped when
        // answered.
        if (std::optional<ScriptedRequest> request = parsed(received)) {
            all.push_back(std::move(*request));
        }
    }
    return all;
}

std::vector<ScriptedRequest> ScriptedPool::requests(const std::string& path) const {
    std::vector<ScriptedRequest> matching;
    for (ScriptedRequest& request : requests()) {
        // The path must equal the request target exactly.
        if (request.path == path) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

}  // namespace TestSupport
