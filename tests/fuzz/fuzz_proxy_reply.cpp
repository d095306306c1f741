// The proxy reply readers on arbitrary bytes, fed in pieces no larger than each asks for, and the
// --proxy URL reader. The first byte picks the reader (and its piece size); the readers must
// never want a byte beyond their reply nor hold more than their bound, and a refused URL's text
// must never hold its password.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "app/proxy_url.h"
#include "pool/proxy_replies.h"
#include "tests/fuzz/fuzz_input.h"

using namespace Tavrin;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Feeds the reader until it wants nothing more or the input ends; returns what it took.
template <typename Reader>
std::size_t feed(Reader& reader, std::string_view input, std::size_t pieceLimit) {
    std::size_t used = 0;
    try {
        while (reader.bytesWanted() > 0 && used < input.size()) {
            const std::size_t piece =
                std::min({reader.bytesWanted(), input.size() - used, pieceLimit});
            reader.take(input.substr(used, piece));
            used += piece;
        }
    } catch (const ProxyReplyError&) {
    }
    return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string input = Fuzz::text(data + 1, size - 1);
    const std::size_t pieceLimit = (data[0] >> 3) + 1;
    switch (data[0] % 5) {
        case 0: {
            Socks5ConnectReplyReader reader;
            // VER REP RSV ATYP, at most 255 bytes of name, the port.
            require(feed(reader, input, pieceLimit) <= 4 + 1 + 255 + 2);
            break;
        }
        case 1:
        case 2: {
            Socks5ShortReplyReader reader(data[0] % 5 == 1
                                              ? Socks5ShortReplyReader::Kind::methodSelection
                                              : Socks5ShortReplyReader::Kind::authentication,
                                          (data[0] & 0x80) != 0);
            require(feed(reader, input, pieceLimit) <= 2);
            break;
        }
        case 3: {
            ConnectReplyHeadReader reader;
            const std::size_t used = feed(reader, input, pieceLimit);
            require(used <= ConnectReplyHeadReader::kMaxHead);
            if (reader.complete()) {
                // The head ends at its first empty line, and not one byte later.
                const std::string_view head = std::string_view(input).substr(0, used);
                require(head.find("\r\n\r\n") == used - 4);
                require(reader.status() >= 0 && reader.status() <= 999);
            }
            break;
        }
        default: {
            try {
                const ProxyEndpoint proxy = App::parseProxyUrl(input);
                require(proxy.port != 0 && !proxy.host.empty());
            } catch (const std::runtime_error& error) {
                // The message is one of a fixed few: it never quotes the URL.
                require(std::string_view(error.what()).starts_with("--proxy: "));
                require(std::string_view(error.what()).find('\n') == std::string_view::npos);
            }
            break;
        }
    }
    return 0;
}
