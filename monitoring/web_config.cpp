/*
 * Parses the monitoring web configuration YAML into a WebConfig. parseWebConfig checks the
 * top-level keys and hands each section to its parser, and every parser refuses unknown keys and
 * bad values through fail(). readWebConfig reads the file, resolves relative file names against
 * the file's directory, loads the TLS files once and prefixes every error with the path.
 */
#include "monitoring/web_config.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "monitoring/tls_server_context.h"

namespace Monitoring {

// These are the only header names parseServer accepts; any other name under
// http_server_config.headers is an error.
const char* const kAllowedHeaders[5] = {"Strict-Transport-Security", "X-Content-Type-Options",
                                        "X-Frame-Options", "X-XSS-Protection",
                                        "Content-Security-Policy"};

namespace {

// Every problem is thrown as WebConfigError; readWebConfig later adds the file path to the
// message.
[[noreturn]] void fail(const std::string& problem) {
    throw WebConfigError(problem);
}

// Every key of `node` must be one of `known`; `where` names the section in the message.
void checkKeys(const YAML::Node& node, const std::set<std::string>& known,
               const std::string& where) {
    if (!node.IsMap()) {
        fail(where + " is not a mapping");
    }
    // A key that is not a scalar cannot convert to a string and throws YAML::Exception, which
    // parseWebConfig reports as an unreadable value.
    for (const auto& entry : node) {
        const std::string key = entry.first.as<std::string>();
        if (known.count(key) == 0) {
            // Top-level keys are named alone and section keys as "section.key", for example
            // "unknown key rate_limit.size".
            fail("unknown key " + (where.empty() ? key : where + "." + key));
        }
    }
}

std::string scalar(const YAML::Node& node, const std::string& name) {
    // Lists, maps and nulls are refused, so a value must be written as one plain value.
    if (!node.IsScalar()) {
        fail(name + " is not a single value");
    }
    return node.as<std::string>();
}

TlsVersion parseVersion(const std::string& value, const std::string& name) {
    if (value == "TLS12") {
        return TlsVersion::tls12;
    }
    if (value == "TLS13") {
        return TlsVersion::tls13;
    }
    fail(name + " " + value + ": TLS12 or TLS13");
}

std::string inDirectory(const std::string& file, const std::string& directory) {
    const std::filesystem::path path(file);
    // A relative name is joined to the config file's directory: "cert.pem" with "/etc/miner" gives
    // "/etc/miner/cert.pem". Absolute names, or an empty directory, leave the name as written.
    return path.is_absolute() || directory.empty()
               ? file
               : (std::filesystem::path(directory) / path).string();
}

TlsSettings parseTls(const YAML::Node& node, const std::string& directory) {
    checkKeys(node,
              {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
               "max_version"},
              "tls_server_config");
    TlsSettings tls;
    // Both files are required; the other keys are optional and keep TlsSettings' defaults.
    if (!node["cert_file"] || !node["key_file"]) {
        fail("tls_server_config needs cert_file and key_file");
    }
    tls.certFile = inDirectory(scalar(node["cert_file"], "cert_file"), directory);
    tls.keyFile = inDirectory(scalar(node["key_file"], "key_file"), directory);
    if (node["client_auth_type"]) {
        const std::string type = scalar(node["client_auth_type"], "client_auth_type");
        if (type == "NoClientCert") {
            tls.clientAuth = ClientAuth::none;
        } else if (type == "VerifyClientCertIfGiven") {
            tls.clientAuth = ClientAuth::verifyIfGiven;
        } else if (type == "RequireAndVerifyClientCert") {
            tls.clientAuth = ClientAuth::requireAndVerify;
        } else {
            fail("client_auth_type " + type +
                 ": NoClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert");
        }
    }
    if (node["client_ca_file"]) {
        tls.clientCaFile = inDirectory(scalar(node["client_ca_file"], "client_ca_file"), directory);
    }
    if (tls.clientAuth != ClientAuth::none && tls.clientCaFile.empty()) {
        fail("client_auth_type " + scalar(node["client_auth_type"], "") + " needs client_ca_file");
    }
    if (node["min_version"]) {
        tls.minVersion = parseVersion(scalar(node["min_version"], "min_version"), "min_version");
    }
    if (node["max_version"]) {
        tls.maxVersion = parseVersion(scalar(node["max_version"], "max_version"), "max_version");
        // Only checked when max_version is given.
        if (*tls.maxVersion < tls.minVersion) {
            fail("max_version is below min_version");
        }
    }
    return tls;
}

// bcrypt's modular form: "$2a$", "$2b$" or "$2y$", two cost digits 04..31, "$", 53 characters
// of its base-64 alphabet.
bool isBcryptHash(const std::string& hash) {
    // For example, "$2b$12$" followed by 53 characters passes these prefix checks.
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' ||
        !std::isdigit(static_cast<unsigned char>(hash[4])) ||
        !std::isdigit(static_cast<unsigned char>(hash[5])) || hash[6] != '$') {
        return false;
    }
    // The two digits make the cost, so "12" gives 1*10+2 = 12; only 4 to 31 pass.
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) {
        return false;
    }
    for (std::size_t i = 7; i < hash.size(); ++i) {
        const char c = hash[i];
        // The 53 characters after the prefix may be letters, digits, "." and "/".
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '/') {
            return false;
        }
    }
    return true;
}

void parseServer(const YAML::Node& node, WebConfig& config) {
    checkKeys(node, {"headers"}, "http_server_config");
    if (!node["headers"]) {
        return;
    }
    const YAML::Node headers = node["headers"];
    if (!headers.IsMap()) {
        fail("http_server_config.headers is not a mapping");
    }
    for (const auto& entry : headers) {
        const std::string name = entry.first.as<std::string>();
        bool allowed = false;
        for (const char* known : kAllowedHeaders) {
            // Names are matched case-sensitively, so "x-frame-options" is refused.
            allowed = allowed || name == known;
        }
        if (!allowed) {
            fail("header " + name + " may not be set");
        }
        const std::string value = scalar(entry.second, "header " + name);
        // A CR or LF in a value would end the header line in the reply and begin another one, so
        // such values are refused.
        if (value.find_first_of("\r\n") != std::string::npos) {
            fail("header " + name + " has a line break");
        }
        config.headers.emplace_back(name, value);
    }
}

void parseUsers(const YAML::Node& node, WebConfig& config) {
    if (!node.IsMap()) {
        fail("basic_auth_users is not a mapping");
    }
    for (const auto& entry : node) {
        const std::string user = entry.first.as<std::string>();
        const std::string hash = scalar(entry.second, "password of " + user);
        // Basic authentication splits the decoded credentials at the first colon, so a colon in a
        // user name could not be told apart from the password.
        if (user.empty() || user.find(':') != std::string::npos) {
            fail("user name \"" + user + "\" is empty or has a colon");
        }
        if (!isBcryptHash(hash)) {
            fail("password of " + user + " is not a bcrypt hash ($2a$, $2b$ or $2y$)");
        }
        config.users[user] = hash;
    }
}

void parseRateLimit(const YAML::Node& node, WebConfig& config) {
    checkKeys(node, {"interval", "burst"}, "rate_limit");
    if (node["interval"]) {
        config.rateLimit.interval = parseDuration(scalar(node["interval"], "interval"));
    }
    if (node["burst"]) {
        const std::string burst = scalar(node["burst"], "burst");
        // At most six digits keeps the value at or below 999999, so stoul cannot overflow and the
        // cast to unsigned keeps it whole. A sign or "1.5" fails.
        if (burst.empty() || burst.size() > 6 ||
            burst.find_first_not_of("0123456789") != std::string::npos) {
            fail("rate_limit.burst " + burst + ": a whole number up to 999999");
        }
        config.rateLimit.burst = static_cast<unsigned>(std::stoul(burst));
    }
    // Checked after both keys, so a burst left at its default counts too. With an interval and no
    // burst, the bucket would never hold a token and every request would be refused.
    if (config.rateLimit.interval.count() > 0 && config.rateLimit.burst == 0) {
        fail("rate_limit.burst must be at least 1 with an interval");
    }
}

}  // namespace

std::chrono::nanoseconds parseDuration(const std::string& text) {
    using namespace std::chrono;
    nanoseconds total{0};
    std::size_t at = 0;
    if (text.empty()) {
        fail("empty duration");
    }
    while (at < text.size()) {
        const std::size_t digits = text.find_first_not_of("0123456789", at);
        // A number needs one to nine digits and a unit after it, so "100" fails because no unit
        // follows. Nine digits keep stoll within range.
        if (digits == at || digits == std::string::npos || digits - at > 9) {
            fail("duration " + text + ": like 100ms, 1s or 1m30s");
        }
        const long long value = std::stoll(text.substr(at, digits - at));
        // The unit runs up to the next digit or the end of the text. "1m30s" gives "m" then "s":
        // 60 s plus 30 s, 90 s in all.
        std::size_t unitEnd = text.find_first_of("0123456789", digits);
        if (unitEnd == std::string::npos) {
            unitEnd = text.size();
        }
        const std::string unit = text.substr(digits, unitEnd - digits);
        // Units are exact matches, so "ms" and "m" stay apart and units such as "us" or "d" fail.
        if (unit == "ms") {
            total += milliseconds(value);
        } else if (unit == "s") {
            total += seconds(value);
        } else if (unit == "m") {
            total += minutes(value);
        } else if (unit == "h") {
            total += hours(value);
        } else {
            fail("duration " + text + ": like 100ms, 1s or 1m30s");
        }
        at = unitEnd;
    }
    return total;
}

WebConfig parseWebConfig(const std::string& text, const std::string& directory) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& error) {
        // yaml-cpp counts lines from 0, hence the + 1.
        fail("not valid YAML: " + error.msg + " (line " + std::to_string(error.mark.line + 1) +
             ")");
    }
    WebConfig config;
    // An empty document yields a default-constructed WebConfig without checking anything else.
    if (root.IsNull()) {
        return config;
    }
    try {
        checkKeys(root,
                  {"tls_server_config", "http_server_config", "basic_auth_users", "rate_limit"},
                  "");
        if (root["tls_server_config"]) {
            config.tls = parseTls(root["tls_server_config"], directory);
        }
        if (root["http_server_config"]) {
            parseServer(root["http_server_config"], config);
        }
        // A basic_auth_users key with no value counts as no users instead of an error.
        if (root["basic_auth_users"] && !root["basic_auth_users"].IsNull()) {
            parseUsers(root["basic_auth_users"], config);
        }
        if (root["rate_limit"]) {
            parseRateLimit(root["rate_limit"], config);
        }
    } catch (const YAML::Exception& error) {
        // Conversion failures inside the sections, such as a key that is not a scalar, become
        // WebConfigError as well.
        fail("unreadable value: " + error.msg);
    }
    return config;
}

WebConfig readWebConfig(const std::string& path) {
    try {
        std::error_code error;
        // The error_code form does not throw; any failure leaves a status that exists() rejects,
        // giving "no such file".
        const std::filesystem::file_status status = std::filesystem::status(path, error);
        if (!std::filesystem::exists(status)) {
            fail("no such file");
        }
        if (!std::filesystem::is_regular_file(status)) {
            fail("not a regular file");
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fail("cannot be read (permissions?)");
        }
        std::ostringstream text;
        text << in.rdbuf();
        // Only a stream error other than reaching the end counts as a failed read.
        if (!in.good() && !in.eof()) {
            fail("cannot be read");
        }
        // Relative TLS file names are resolved against this directory. A bare file name gives an
        // empty directory, leaving them relative to the current directory.
        const std::string directory = std::filesystem::path(path).parent_path().string();
        WebConfig config = parseWebConfig(text.str(), directory);
        if (config.tls) {
            // Loads the files once, so that a missing key is an error now and not at the first
            // connection.
            makeTlsServerContext(*config.tls);
        }
        return config;
    } catch (const WebConfigError& error) {
        // Each problem, including a TLS file that fails to load, comes out once, prefixed with the
        // path.
        throw WebConfigError("metrics web config " + path + ": " + error.what());
    }
}

}  // namespace Monitoring
