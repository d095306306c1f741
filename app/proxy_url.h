#pragma once

// Reading the --proxy URL ("socks5://", "socks5h://" or "http://", optional "USER:PASSWORD@",
// then HOST:PORT, optionally one trailing slash) into the proxy every pool connection uses.
// Stateless; thread-safe.

#include <string>

#include "pool/proxy_endpoint.h"

namespace App {

// Throws std::runtime_error with a one-line "--proxy: ..." message for an unknown scheme, a
// missing or invalid port, a malformed host or credentials; the message never quotes the URL,
// which may hold a password. USER and PASSWORD may be percent-encoded ("%40" for "@").
Tavrin::ProxyEndpoint parseProxyUrl(const std::string& url);

// Overwrites, in place and keeping its length, the password of a --proxy URL with "*": what ps
// shows of the command line (/proc/PID/cmdline) then no longer holds it. Anything else is left.
void hideProxyPassword(char* url);

}  // namespace App
