/*
 * Starts kDante (a SOCKS proxy) or kTinyproxy (an HTTP proxy) as a child process on a free
 * loopback port, from a config file written into a private directory. The constructor waits until
 * the port accepts or the child exits; stop asks the child to end with SIGTERM, escalates to
 * SIGKILL, then waits for the port to close. SystemAccount creates and later removes a per-process
 * system user, with retries. unusedLoopbackPort, url and the availability checks are small
 * stand-alone helpers.
 */
#include "tests/support/proxy_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/wait_until.h"

namespace TestSupport {

namespace {

constexpr const char* kDante = "/usr/sbin/danted";
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr int kStartMs = 20000;

// Makes a plain TCP connect to the loopback port and closes it at once; true only if the connect
// succeeded.
bool accepts(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return connected;
}

std::string danteConfig(std::uint16_t port, const ProxyProcess::Settings& settings) {
    std::string config =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) +
        "\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "user.privileged: root\n"
        "user.unprivileged: nobody\n";
    // Username authentication is required only when a user is configured.
    config += settings.user.empty() ? "socksmethod: none\n" : "socksmethod: username\n";
    config += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    // With refuseAll, a block rule covering every address is written before the pass rule, so it
    // is the rule met first.
    if (settings.refuseAll) {
        config += "socks block {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n log: error\n}\n";
    }
    config +=
        "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect\n log: connect\n}\n";
    return config;
}

std::string tinyproxyConfig(std::uint16_t port, const ProxyProcess::Settings& settings,
                            const std::string& pidFile) {
    std::string config = "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 600\nMaxClients 64\nAllow 127.0.0.1\n"
                         "LogLevel Connect\nDisableViaHeader Yes\nPidFile \"" +
                         pidFile + "\"\n";
    // Adds one ConnectPort line per allowed port; BasicAuth is added only when a user is set.
    for (const std::uint16_t allowed : settings.connectPorts) {
        config += "ConnectPort " + std::to_string(allowed) + "\n";
    }
    if (!settings.user.empty()) {
        config += "BasicAuth " + settings.user + " " + settings.password + "\n";
    }
    return config;
}

}  // namespace

// An empty string means the executable is present and can be run; otherwise the text says how to
// get it.
std::string ProxyProcess::unavailable(Kind kind) {
    const char* program = kind == Kind::dante ? kDante : kTinyproxy;
    if (::access(program, X_OK) != 0) {
        return std::string(program) + " is not installed (Debian package " +
               (kind == Kind::dante ? "dante-server" : "tinyproxy") +
               "; scripts/test.sh installs it)";
    }
    return std::string();
}

bool ProxyProcess::canOverrideHosts() {
    // Needs root and a working unshare --mount; std::system returning 0 means the probe command
    // succeeded.
    return ::geteuid() == 0 && std::system("unshare --mount true >/dev/null 2>&1") == 0;
}

ProxyProcess::ProxyProcess(Kind kind, const Settings& settings)
    : kind(kind), settings(settings), listenPort(unusedLoopbackPort()) {
    std::vector<std::string> arguments;
    if (kind == Kind::dante) {
        const std::string config =
            directory.write("danted.conf", danteConfig(listenPort, settings));
        const std::string pidFile = directory.file("danted.pid");
        // Without extra hosts the proxy runs directly; with them it runs under unshare so that the
        // bind mount stays out of the rest of the system.
        if (settings.extraHosts.empty()) {
            arguments = {kDante, "-f", config, "-p", pidFile, "-N", "1"};
        } else {
            // /etc/hosts with the extra names, seen only inside the proxy's mount namespace.
            const std::string hosts =
                directory.write("hosts", "127.0.0.1 localhost\n" + settings.extraHosts + "\n");
            arguments = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                         "mount --bind " + hosts + " /etc/hosts && exec " + kDante + " -f " +
                             config + " -p " + pidFile + " -N 1"};
        }
    } else {
        const std::string config =
            directory.write("tinyproxy.conf",
                            tinyproxyConfig(listenPort, settings, directory.file("tinyproxy.pid")));
        arguments = {kTinyproxy, "-d", "-c", config};
    }
    child = std::make_unique<ChildProcess>(arguments);
    // Waits up to kStartMs (20000 ms) for the port to accept or the child to exit. A child that
    // has exited counts as a failure even if the port answered, and its output goes into the
    // exception.
    if (!waitUntil([&] { return accepts(listenPort) || child->wait(0).has_value(); }, kStartMs) ||
        child->wait(0).has_value()) {
        throw std::runtime_error("proxy did not start: " + child->standardOutput() +
                                 child->standardError());
    }
}

ProxyProcess::~ProxyProcess() {
    stop();
}

void ProxyProcess::stop() {
    // Returns early when nothing was started or the child has already exited, so calling stop
    // explicitly and then through the destructor is harmless.
    if (!child || child->wait(0).has_value()) {
        return;
    }
    // danted ends its helper processes itself on SIGTERM, not on SIGKILL.
    child->signal(SIGTERM);
    if (!child->wait(5000).has_value()) {
        child->signal(SIGKILL);
        child->wait(5000);
    }
    // Waits up to 5 s for the port to stop accepting; the result is not checked.
    waitUntil([&] { return !accepts(listenPort); }, 5000);
}

std::string ProxyProcess::url(const std::string& scheme,
                              const std::optional<std::string>& password) const {
    std::string text = scheme + "://";
    if (!settings.user.empty()) {
        text += settings.user + ":" + password.value_or(settings.password) + "@";
    }
    return text + "127.0.0.1:" + std::to_string(listenPort);
}

SystemAccount::SystemAccount(const std::string& prefix, const std::string& password)
    : accountName(prefix + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
        throw std::runtime_error("a system account for the proxy needs root");
    }
    // Tests run side by side: each process has its own account, and a locked /etc/passwd
    // (another test making or removing its account) is waited for.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // When either step fails, the possibly half-made account is deleted and the attempt is
        // retried after 250 ms, up to 20 times (about 5 s).
        if (std::system(
                ("useradd -M -s /usr/sbin/nologin " + accountName + " 2>/dev/null").c_str()) == 0 &&
            std::system(("echo '" + accountName + ":" + password + "' | chpasswd").c_str()) == 0) {
            return;
        }
        std::system(("userdel " + accountName + " >/dev/null 2>&1").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    throw std::runtime_error("could not make the system account " + accountName);
}

SystemAccount::~SystemAccount() {
    // Retries in the same way and gives up silently after 20 attempts, since a destructor cannot
    // report failure.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (std::system(("userdel " + accountName + " >/dev/null 2>&1").c_str()) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Binding to port 0 makes the system pick a free port; the socket is closed before returning, so
// the port is free at that moment but not reserved.
std::uint16_t unusedLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

}  // namespace TestSupport
