#pragma once

// The monitoring endpoint's web configuration file (--metrics-web-config), in the YAML shape the
// Prometheus exporters share: TLS settings, users with bcrypt password hashes, extra response
// headers and a request rate limit. Reading checks everything that can be checked without the
// network: keys, values, hash forms, and that the TLS files load. Stateless; thread-safe.

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Monitoring {

// Why a web configuration cannot be used; what() names the file and the problem.
class WebConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class ClientAuth { none, verifyIfGiven, requireAndVerify };
enum class TlsVersion { tls12, tls13 };

struct TlsSettings {
    std::string certFile;
    std::string keyFile;
    ClientAuth clientAuth = ClientAuth::none;
    std::string clientCaFile;
    TlsVersion minVersion = TlsVersion::tls12;
    std::optional<TlsVersion> maxVersion;  // none: the newest the library has
};

// A token bucket: one request per `interval`, up to `burst` at once; an interval of 0 does not
// limit. The default (250 a second and at once; a reply costs 0.06 to 0.2 ms of the listener's
// thread) bounds what a flood of requests makes the listener render, while scrapers, health
// checks polling every few milliseconds and many Prometheus servers never meet it.
struct RateLimit {
    std::chrono::nanoseconds interval = std::chrono::milliseconds(4);
    unsigned burst = 250;
};

struct WebConfig {
    std::optional<TlsSettings> tls;  // none: plain HTTP
    // User name to bcrypt hash ("$2a$", "$2b$" or "$2y$"); empty: no password asked.
    std::map<std::string, std::string> users;
    std::vector<std::pair<std::string, std::string>> headers;  // added to every reply
    RateLimit rateLimit;
};

// The headers a web configuration may add (the exporters' fixed list).
extern const char* const kAllowedHeaders[5];

// Reads `text` as a web configuration; relative TLS file names are read from `directory`.
// Throws WebConfigError with the problem alone (no file name).
WebConfig parseWebConfig(const std::string& text, const std::string& directory);

// Reads and checks the file `path`, TLS files included. Throws WebConfigError "metrics web
// config PATH: PROBLEM".
WebConfig readWebConfig(const std::string& path);

// A Prometheus duration such as "100ms", "1s" or "1m30s". Throws WebConfigError.
std::chrono::nanoseconds parseDuration(const std::string& text);

}  // namespace Monitoring
