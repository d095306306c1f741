#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Tavrin {

// One HTTP response as the parser fills it: status (200 until something is read), protocol
// version, headers under their lower-cased names, and body. Plain value type.
class HttpResponse {
  public:
    using Headers = std::map<std::string, std::string>;

    int32_t getStatus() const { return status; }
    void setStatus(int32_t value) { status = value; }

    // The version of the status line ("HTTP/1.0" is 1 and 0); 0 and 0 when the line names no
    // HTTP version the reader knows.
    int32_t getVersionMajor() const { return versionMajor; }
    int32_t getVersionMinor() const { return versionMinor; }
    void setVersion(int32_t major, int32_t minor) {
        versionMajor = major;
        versionMinor = minor;
    }

    const Headers& getHeaders() const { return headers; }
    void setHeaders(Headers value) { headers = std::move(value); }
    void addHeader(const std::string& name, std::string value) { headers[name] = std::move(value); }
    // The value stored under exactly this name, or an empty text.
    std::string getHeader(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }

    const std::string& getBody() const { return body; }
    // Also sets "Content-Length" to the body's length.
    void setBody(std::string value) {
        body = std::move(value);
        headers["Content-Length"] = std::to_string(body.size());
    }

    // False when the reader did not take the whole reply off the connection: the body was cut
    // at a bound, or its end could not be told (no usable Content-Length, a transfer coding).
    // The next bytes on that connection are then not the start of a reply.
    bool isReadWhole() const { return readWhole; }
    void setReadWhole(bool value) { readWhole = value; }

    // Whether the connection may carry another exchange after this reply: it was read whole,
    // it is not a protocol switch, and it did not ask to close (a "close" token in
    // "Connection", or HTTP/1.0 without a "keep-alive" token; HTTP/1.1 keeps by default).
    bool keepsConnection() const;

  private:
    int32_t status = 200;
    int32_t versionMajor = 1;
    int32_t versionMinor = 1;
    Headers headers;
    std::string body;
    bool readWhole = true;
};

}  // namespace Tavrin
