#pragma once

// The web configuration in force on the monitoring listener: which TLS context new connections
// get, whose passwords open the endpoints, the headers every reply carries and the request rate
// limit. With a file it is read at construction and read again when a request finds the file's
// modification time (or size) changed since the last read; a re-read that fails leaves the
// previous configuration in force and says so in one line, so a broken edit never opens the
// endpoint. Not thread-safe: used by the listener's thread only.

#include <boost/asio/ssl/context.hpp>

#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "monitoring/basic_auth.h"
#include "monitoring/token_bucket.h"
#include "monitoring/web_config.h"

namespace Monitoring {

class WebAccess {
  public:
    // No file: plain HTTP, no password, the default rate limit.
    explicit WebAccess(const Common::Clock& clock = Common::Clock::real());
    // Reads `path` at once; throws WebConfigError "metrics web config PATH: PROBLEM". Re-read
    // failures go to `log`, which must outlive the object.
    WebAccess(std::string path, const Common::Clock& clock = Common::Clock::real(),
              std::ostream& log = std::cerr);

    // Reads the file again when it changed since the last read (no file: nothing).
    void refresh();

    // Null for plain HTTP.
    std::shared_ptr<boost::asio::ssl::context> tlsContext() const { return context; }
    const std::vector<std::pair<std::string, std::string>>& headers() const {
        return config.headers;
    }
    // One request's token of the rate limit; false: answer 429.
    bool takeRequest() { return requests.take(); }
    BasicAuth& auth() { return *basicAuth; }

  private:
    struct FileStamp {
        std::int64_t modifiedNs = 0;
        std::int64_t size = -1;
        std::uint64_t inode = 0;
        bool operator==(const FileStamp&) const = default;
    };

    std::optional<FileStamp> stampOf() const;
    void apply(WebConfig next);

    const std::string path;
    const Common::Clock& clock;
    std::ostream& log;
    std::optional<FileStamp> lastStamp;
    WebConfig config;
    std::shared_ptr<boost::asio::ssl::context> context;
    std::unique_ptr<BasicAuth> basicAuth;
    TokenBucket requests;
};

}  // namespace Monitoring
