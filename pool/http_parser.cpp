#include "pool/http_parser.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>

#include "pool/printable_excerpt.h"

namespace Tavrin {

namespace {

// Longer lengths are not numbers a reply can mean (and would overflow 64 bits).
constexpr std::size_t kMaxLengthDigits = 19;

struct StatusLine {
    int32_t status = 0;
    int32_t versionMajor = 0;
    int32_t versionMinor = 0;
};

// Reads up to a line feed (not stored). Returns false when the stream ends or fails first.
bool readLine(std::istream& stream, std::string& line) {
    line.clear();
    for (;;) {
        const int c = stream.get();
        if (c == std::char_traits<char>::eof()) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        if (line.size() >= HttpParser::kMaxLineLength) {
            throw std::runtime_error("HTTP line too large");
        }
        line.push_back(static_cast<char>(c));
    }
}

void dropCarriageReturn(std::string& line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/<digit>.<digit>"; anything else leaves the version at 0.0 (not known).
void parseVersion(const std::string& protocol, StatusLine& parsed) {
    if (protocol.size() == 8 && protocol.compare(0, 5, "HTTP/") == 0 && isDigit(protocol[5]) &&
        protocol[6] == '.' && isDigit(protocol[7])) {
        parsed.versionMajor = protocol[5] - '0';
        parsed.versionMinor = protocol[7] - '0';
    }
}

StatusLine parseStatusLine(std::istream& stream) {
    std::string line;
    if (!readLine(stream, line) || line.empty()) {
        throw std::runtime_error("Failed to read HTTP response line");
    }
    dropCarriageReturn(line);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) {
        throw std::runtime_error("Invalid HTTP response line");
    }
    const std::size_t end = line.find(' ', space + 1);
    const std::string code =
        line.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
    // The status is exactly three digits; anything else means the peer does not speak HTTP.
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit)) {
        throw std::runtime_error("invalid HTTP status line: " +
                                 printableExcerpt(line, HttpParser::kQuotedLineLength));
    }
    StatusLine parsed;
    parsed.status = std::stoi(code);
    parseVersion(line.substr(0, space), parsed);
    return parsed;
}

HttpResponse::Headers parseHeaders(std::istream& stream) {
    HttpResponse::Headers headers;
    std::size_t totalBytes = 0;
    std::size_t lineCount = 0;
    std::string line;
    for (;;) {
        if (!readLine(stream, line)) {
            // The connection ended inside the head: whatever came is not a reply.
            throw std::runtime_error("Failed to read HTTP response headers");
        }
        totalBytes += line.size() + 2;
        ++lineCount;
        if (totalBytes > HttpParser::kMaxHeaderBytes || lineCount > HttpParser::kMaxHeaderLines) {
            throw std::runtime_error("HTTP headers too large");
        }
        dropCarriageReturn(line);
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        const std::size_t first = value.find_first_not_of(" \t");
        if (first != std::string::npos) {
            value.erase(0, first);
        }
        headers[name] = std::move(value);
    }
    return headers;
}

// The announced body length; none when the header is missing or is not a plain decimal number
// (trailing blanks allowed): "2e3" or "-1" frame nothing.
std::optional<uint64_t> contentLength(const HttpResponse::Headers& headers) {
    auto it = headers.find("content-length");
    if (it == headers.end()) {
        return std::nullopt;
    }
    const std::string& text = it->second;
    const std::size_t end = text.find_last_not_of(" \t");
    if (end == std::string::npos || end >= kMaxLengthDigits ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end) + 1, isDigit)) {
        return std::nullopt;
    }
    return std::stoull(text.substr(0, end + 1));
}

std::string lowercaseTrimmed(const std::string& text) {
    std::string result;
    for (const char c : text) {
        result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    const std::size_t first = result.find_first_not_of(" \t");
    const std::size_t last = result.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : result.substr(first, last - first + 1);
}

// The body's framing when a transfer coding other than "identity" is named; none otherwise.
std::optional<std::string> transferCoding(const HttpResponse::Headers& headers) {
    auto it = headers.find("transfer-encoding");
    if (it == headers.end()) {
        return std::nullopt;
    }
    const std::string coding = lowercaseTrimmed(it->second);
    if (coding.empty() || coding == "identity") {
        return std::nullopt;
    }
    return it->second;
}

// 1xx replies other than 101 (which would switch protocols) are interim: the real reply
// follows them on the same connection.
bool isInterim(int32_t status) {
    return status >= 100 && status <= 199 && status != 101;
}

// Replies that never carry a body, whatever their headers say.
bool hasNoBody(int32_t status) {
    return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

}  // namespace

void HttpParser::receiveResponse(std::istream& stream, HttpResponse& response) {
    StatusLine statusLine = parseStatusLine(stream);
    HttpResponse::Headers headers = parseHeaders(stream);
    for (int interim = 0; isInterim(statusLine.status); ++interim) {
        if (interim == kMaxInterimReplies) {
            throw std::runtime_error("Too many interim HTTP responses");
        }
        statusLine = parseStatusLine(stream);
        headers = parseHeaders(stream);
    }
    const int32_t status = statusLine.status;
    response.setStatus(status);
    response.setVersion(statusLine.versionMajor, statusLine.versionMinor);
    response.setHeaders(headers);
    response.setReadWhole(true);
    if (hasNoBody(status)) {
        return;
    }

    if (const std::optional<std::string> coding = transferCoding(headers)) {
        if (status == 200) {
            const std::string lower = lowercaseTrimmed(*coding);
            if (lower.find("chunked") != std::string::npos) {
                throw std::runtime_error("chunked replies are not supported");
            }
            throw std::runtime_error(
                "transfer-encoded replies are not supported (Transfer-Encoding: " +
                printableExcerpt(*coding, kQuotedLineLength) + ")");
        }
        // The status is all an error reply is wanted for; its body cannot be framed.
        response.setReadWhole(false);
        return;
    }
    const std::optional<uint64_t> announced = contentLength(headers);
    if (!announced) {
        // Without a length the body runs to the end of the connection.
        response.setReadWhole(false);
        return;
    }
    const uint64_t length = *announced;
    if (length == 0) {
        return;
    }
    const bool whole = status == 200 || length <= maxErrorBodyRead;
    if (whole && length > kMaxBodyLength) {
        throw std::runtime_error("HTTP body too large");
    }
    if (status == 200 && length > maxSuccessBodyLength) {
        throw SuccessBodyTooLarge();
    }
    const uint64_t wanted = whole ? length : maxErrorBodyRead;
    std::string body;
    char piece[kBodyPieceSize];
    while (body.size() < wanted) {
        const std::size_t size = std::min<uint64_t>(kBodyPieceSize, wanted - body.size());
        stream.read(piece, static_cast<std::streamsize>(size));
        const std::streamsize got = stream.gcount();
        if (got <= 0) {
            break;
        }
        body.append(piece, static_cast<std::size_t>(got));
    }
    if (body.size() < wanted) {
        throw std::runtime_error("Failed to read complete HTTP body");
    }
    response.setBody(std::move(body));
    response.setReadWhole(whole);
}

}  // namespace Tavrin
