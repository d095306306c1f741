/*
 * Builds the Host value, adds it to a copy of a request, and writes the request out;
 * Content-Length comes only from HttpRequest::setBody.
 */
#include "pool/http_request_writer.h"

namespace Tavrin {

std::string hostHeaderValue(const std::string& host, uint16_t port, bool useTls) {
    const uint16_t defaultPort = useTls ? 443 : 80;
    // For example, host "h" on port 8443 with TLS gives "h:8443", and on port 443 it gives "h".
    return port == defaultPort ? host : host + ":" + std::to_string(port);
}

HttpRequest withHostHeader(const HttpRequest& request, const std::string& host, uint16_t port,
                           bool useTls) {
    HttpRequest copy = request;
    // The map compares names byte-wise, so a header stored as "host" does not count and a second
    // Host is added.
    if (!copy.hasHeader("Host")) {
        copy.addHeader("Host", hostHeaderValue(host, port, useTls));
    }
    return copy;
}

void writeRequest(std::ostream& stream, const HttpRequest& request) {
    stream << request.getMethod() << ' ' << request.getUrl() << " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.getHeaders()) {
        stream << name << ": " << value << "\r\n";
    }
    stream << "\r\n";
    if (!request.getBody().empty()) {
        stream << request.getBody();
    }
}

}  // namespace Tavrin
