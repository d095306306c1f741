#include "pool/http_parser.h"

#include <cctype>
#include <stdexcept>
#include <string>

namespace Tavrin {

namespace {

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

int32_t parseStatusLine(std::istream& stream) {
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
    return std::stoi(
        line.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1));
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

uint64_t contentLength(const HttpResponse::Headers& headers) {
    auto it = headers.find("content-length");
    if (it == headers.end()) {
        return 0;
    }
    try {
        return std::stoull(it->second);
    } catch (const std::exception&) {
        return 0;
    }
}

// 1xx replies other than 101 (which would switch protocols) are interim: the real reply
// follows them on the same connection.
bool isInterim(int32_t status) {
    return status >= 100 && status <= 199 && status != 101;
}

}  // namespace

void HttpParser::receiveResponse(std::istream& stream, HttpResponse& response) {
    int32_t status = parseStatusLine(stream);
    HttpResponse::Headers headers = parseHeaders(stream);
    for (int interim = 0; isInterim(status); ++interim) {
        if (interim == kMaxInterimReplies) {
            throw std::runtime_error("Too many interim HTTP responses");
        }
        status = parseStatusLine(stream);
        headers = parseHeaders(stream);
    }
    response.setStatus(status);
    response.setHeaders(headers);

    const uint64_t length = contentLength(headers);
    if (length == 0) {
        return;
    }
    if (length > kMaxBodyLength) {
        throw std::runtime_error("HTTP body too large");
    }
    if (status == 200 && length > maxSuccessBodyLength) {
        throw SuccessBodyTooLarge();
    }
    std::string body;
    char piece[kBodyPieceSize];
    while (body.size() < length) {
        const std::size_t wanted = std::min<std::size_t>(kBodyPieceSize, length - body.size());
        stream.read(piece, static_cast<std::streamsize>(wanted));
        const std::streamsize got = stream.gcount();
        if (got <= 0) {
            break;
        }
        body.append(piece, static_cast<std::size_t>(got));
    }
    if (body.size() < length) {
        throw std::runtime_error("Failed to read complete HTTP body");
    }
    response.setBody(std::move(body));
}

}  // namespace Tavrin
