#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Tavrin {

// One HTTP response as the parser fills it: status (200 until something is read), headers
// under their lower-cased names, and body. Plain value type.
class HttpResponse {
  public:
    using Headers = std::map<std::string, std::string>;

    int32_t getStatus() const { return status; }
    void setStatus(int32_t value) { status = value; }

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

  private:
    int32_t status = 200;
    Headers headers;
    std::string body;
};

}  // namespace Tavrin
