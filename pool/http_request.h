#pragma once

#include <map>
#include <string>

namespace Tavrin {

// One HTTP request as the client writes it: method, URL (sent as is), headers in name order
// (names compared byte-wise, case-sensitively) and body. Plain value type.
class HttpRequest {
  public:
    using Headers = std::map<std::string, std::string>;

    HttpRequest() = default;
    HttpRequest(std::string method, std::string url)
        : method(std::move(method)), url(std::move(url)) {}

    const std::string& getMethod() const { return method; }
    const std::string& getUrl() const { return url; }

    const Headers& getHeaders() const { return headers; }
    void addHeader(const std::string& name, std::string value) { headers[name] = std::move(value); }
    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }

    const std::string& getBody() const { return body; }
    // Also sets "Content-Length" to the body's length.
    void setBody(std::string value) {
        body = std::move(value);
        headers["Content-Length"] = std::to_string(body.size());
    }

  private:
    std::string method;
    std::string url;
    Headers headers;
    std::string body;
};

}  // namespace Tavrin
