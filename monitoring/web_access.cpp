/*
 * Holds the web configuration in force. The constructors read it or use the defaults; apply()
 * turns it into a TLS context, a BasicAuth and a TokenBucket; refresh() re-reads the file when its
 * stamp changes.
 */
#include "monitoring/web_access.h"

#include <sys/stat.h>

#include "monitoring/tls_server_context.h"

namespace Monitoring {

WebAccess::WebAccess(const Common::Clock& clock)
    : clock(clock),
      log(std::cerr),
      basicAuth(std::make_unique<BasicAuth>(std::map<std::string, std::string>{}, clock)),
      requests(config.rateLimit.interval, config.rateLimit.burst, clock) {}

// The stamp is taken before the read, so an edit made during the read changes the stamp and the
// next refresh() reads the file again.
WebAccess::WebAccess(std::string path, const Common::Clock& clock, std::ostream& log)
    : path(std::move(path)),
      clock(clock),
      log(log),
      lastStamp(stampOf()),
      config(readWebConfig(this->path)),
      requests(config.rateLimit.interval, config.rateLimit.burst, clock) {
    apply(config);
}

std::optional<WebAccess::FileStamp> WebAccess::stampOf() const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    // The stamp is the modification time in nanoseconds, the size and the inode. Replacing the
    // file by rename changes the inode even when time and size match.
    return FileStamp{
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
        static_cast<std::int64_t>(status.st_size), static_cast<std::uint64_t>(status.st_ino)};
}

void WebAccess::apply(WebConfig next) {
    std::shared_ptr<boost::asio::ssl::context> nextContext;
    if (next.tls) {
        // Built before any member changes, so a throwing TLS load leaves the whole previous
        // configuration in force.
        nextContext = makeTlsServerContext(*next.tls);
    }
    config = std::move(next);
    context = std::move(nextContext);
    basicAuth = std::make_unique<BasicAuth>(config.users, clock);
    // A new bucket starts full at burst tokens.
    requests = TokenBucket(config.rateLimit.interval, config.rateLimit.burst, clock);
}

void WebAccess::refresh() {
    if (path.empty()) {
        return;
    }
    const std::optional<FileStamp> stamp = stampOf();
    if (stamp == lastStamp) {
        return;
    }
    // Whatever the outcome, this version of the file is not read again.
    lastStamp = stamp;
    try {
        apply(readWebConfig(path));
    } catch (const WebConfigError& error) {
        log << error.what() << "; the previous configuration stays in force\n" << std::flush;
    }
}

}  // namespace Monitoring
