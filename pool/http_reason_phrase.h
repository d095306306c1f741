#pragma once

namespace Tavrin {

// The reason phrase of a reply's status line, for the servers that write replies by hand (the
// pool simulator, the test servers). Clients read only the code, so a code without a phrase of
// its own gets a neutral word.
inline const char* httpReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace Tavrin
