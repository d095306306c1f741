#pragma once

// Real proxy servers from Debian run by a test on 127.0.0.1, each with a configuration the test
// writes and a port of its own, beside (and never touching) any system instance: dante's danted
// for SOCKS5 and tinyproxy for HTTP CONNECT. Dante's user/password method checks system
// accounts, so a throw-away account (SystemAccount) stands for the proxy user. An object's
// members are called by the thread that made it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

namespace TestSupport {

class ProxyProcess {
  public:
    enum class Kind { dante, tinyproxy };

    struct Settings {
        // Both set: the proxy requires them (dante: a system account; see SystemAccount).
        std::string user{};
        std::string password{};
        // tinyproxy: the ports a CONNECT may reach (none: tinyproxy allows none).
        std::vector<std::uint16_t> connectPorts{};
        // dante: refuse every connection with "not allowed by ruleset".
        bool refuseAll = false;
        // dante: "NAME ADDRESS" lines that only the proxy's view of /etc/hosts gets (a mount
        // namespace of its own; see canOverrideHosts).
        std::string extraHosts{};
    };

    // Why a proxy of that kind cannot be run here, or empty when it can.
    static std::string unavailable(Kind kind);
    // Whether danted can be given a hosts file of its own (root and mount namespaces).
    static bool canOverrideHosts();

    // Starts the proxy and waits until it accepts connections; throws std::runtime_error, with
    // what it printed, when it does not.
    ProxyProcess(Kind kind, const Settings& settings);
    // Stops the proxy (SIGTERM, then SIGKILL).
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    std::uint16_t port() const { return listenPort; }
    // "SCHEME://[USER:PASSWORD@]127.0.0.1:PORT" with the settings' credentials, or `password`
    // instead of the right one when given.
    std::string url(const std::string& scheme,
                    const std::optional<std::string>& password = std::nullopt) const;
    const ChildProcess& process() const { return *child; }
    // Stops the proxy now; the port then refuses connections.
    void stop();

  private:
    Kind kind;
    Settings settings;
    TemporaryDirectory directory{"qor-proxy"};
    std::uint16_t listenPort = 0;
    std::unique_ptr<ChildProcess> child;
};

// A system account made for the duration of a test (useradd, chpasswd; userdel at the end):
// what dante's user/password method checks. Its name is `prefix` and the process id, so that
// tests running side by side do not share one. Needs root; throws std::runtime_error otherwise.
class SystemAccount {
  public:
    SystemAccount(const std::string& prefix, const std::string& password);
    ~SystemAccount();
    SystemAccount(const SystemAccount&) = delete;
    SystemAccount& operator=(const SystemAccount&) = delete;

    const std::string& name() const { return accountName; }

  private:
    std::string accountName;
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
std::uint16_t unusedLoopbackPort();

}  // namespace TestSupport
